// tarnwick-helper started as the window will start it: its standard input
// and output one end of a socket pair, the drives it may see named in its
// own environment. The test speaks the protocol on the other end and reads
// the drives back past the page cache.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helper/protocol/Frame.h"
#include "helper/protocol/Messages.h"
#include "image/BlockMap.h"
#include "image/BlockMapSignature.h"
#include "image/HandedStream.h"
#include "tests/jobs/FaultyFileServer.h"
#include "tests/support/Bytes.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using helper::Frame;
using helper::Received;
using json = nlohmann::json;
using test::AllBytes;
using test::LoopDevice;
using test::RandomBytes;
using test::TempDir;

constexpr uint64_t MiB = 1 << 20;
// How long a step may take before the test gives up on it: far beyond any
// machine, only so that a fault ends the test instead of hanging it.
constexpr int BoundMs = 120000;

// The user a window runs as: the socket pair is made by a process of its own.
struct User {
    uid_t uid;
    gid_t gid;
};

// An unprivileged user of this machine for the window's side; none when
// the machine has no "nobody".
std::optional<User> Nobody() {
    const passwd* entry = getpwnam("nobody");
    if (!entry || entry->pw_uid == 0) return std::nullopt;
    return User{entry->pw_uid, entry->pw_gid};
}

#define REQUIRE_NOBODY()                                             \
    const std::optional<User> nobody = Nobody();                    \
    if (!nobody) GTEST_SKIP() << "needs the unprivileged user nobody"

// A socket pair made by a child process that has become `user`: the
// credentials its ends tell (SO_PEERCRED) are that user's, as a window's
// would be. The child hands both ends back over a socket and exits.
bool PairMadeBy(const User& user, int pair[2]) {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        // Only calls that are safe after a fork, until _exit.
        int made[2];
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made) != 0)
            _exit(1);
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof made)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof made);
        std::memcpy(CMSG_DATA(header), made, sizeof made);
        _exit(sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    close(channel[1]);
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const bool got = child > 0 && recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC) == 1;
    close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    const cmsghdr* header = got ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(2 * sizeof(int))) return false;
    std::memcpy(pair, CMSG_DATA(header), 2 * sizeof(int));
    return true;
}

// The helper as a child process, with the test on the other end of its
// socket; the socket is made by `user` when one is given (else by the
// test, as root).
class HelperProcess {
public:
    explicit HelperProcess(const std::string& drives, std::optional<User> user = std::nullopt) {
        int pair[2], err[2];
        const bool made = user ? PairMadeBy(*user, pair) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
        if (!made || pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> env{"TARNWICK_TEST_DRIVES=" + drives};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TARNWICK_", 9) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pair[1], 0);
            dup2(pair[1], 1);
            dup2(err[1], 2);
            char* argv[] = {const_cast<char*>(TARNWICK_HELPER), nullptr};
            execve(TARNWICK_HELPER, argv, envp.data());
            _exit(127);
        }
        close(pair[1]);
        close(err[1]);
        socket_ = pair[0];
        err_ = err[0];
    }
    ~HelperProcess() {
        CloseSocket();
        if (pid_ > 0) Exit();
        if (err_ >= 0) close(err_);
    }

    bool Send(const json& message, const std::vector<int>& descriptors = {}) {
        return helper::SendFrame(socket_, message, descriptors);
    }
    bool SendRaw(const std::string& bytes) {
        return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next message of `type`; every message on the way is kept. None
    // when the helper closes its end first.
    std::optional<json> Next(const std::string& type) {
        for (;;) {
            pollfd ready{socket_, POLLIN, 0};
            if (poll(&ready, 1, BoundMs) != 1) return std::nullopt;
            Frame frame;
            std::string problem;
            if (helper::ReceiveFrame(socket_, frame, problem) != Received::Frame) return std::nullopt;
            seen_.push_back(frame.message);
            if (frame.message.value("type", "") == type) return frame.message;
        }
    }
    // Whether the helper closed its end (after any messages still coming).
    bool Closed() { return !Next("never sent"); }
    // Whether a log line holding `piece` came so far.
    bool Logged(const std::string& piece) const {
        for (const json& m : seen_)
            if (m.value("type", "") == "log" && m.value("line", "").find(piece) != std::string::npos) return true;
        return false;
    }
    bool Saw(const std::string& type) const {
        for (const json& m : seen_)
            if (m.value("type", "") == type) return true;
        return false;
    }
    std::optional<json> WaitForLog(const std::string& piece) {
        while (!Logged(piece))
            if (!Next("log")) return std::nullopt;
        return json();
    }
    // Reads the helper's standard error until it holds `piece`.
    bool ErrorSays(const std::string& piece) {
        while (errors_.find(piece) == std::string::npos) {
            pollfd ready{err_, POLLIN, 0};
            if (poll(&ready, 1, BoundMs) != 1) return false;
            char buffer[1024];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) return false;
            errors_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    void CloseSocket() {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
    }
    // The helper's exit status once it has exited; -1 when it did not.
    int Exit() {
        int status = -1;
        const bool ended = test::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, BoundMs / 1000.0);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }
    // Every message so far, in order.
    const std::vector<json>& Messages() const { return seen_; }
    std::string Seen() const {
        std::string text;
        for (const json& m : seen_) text += m.dump() + "\n";
        return text + errors_;
    }
    // The drives of a fresh list.
    json List() {
        if (!Send({{"type", "list"}})) return json::array();
        auto drives = Next("drives");
        return drives ? (*drives)["drives"] : json::array();
    }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
    int err_ = -1;
    std::vector<json> seen_;
    std::string errors_;
};

// A listed drive's name in a run: its identity as the list gave it.
json Named(const json& drives, const std::string& path) {
    for (const json& drive : drives)
        if (drive["path"] == path) return {{"device", drive["device"]}, {"diskSequence", drive["diskSequence"]}};
    return json();
}

uint64_t DiskSequence(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/diskseq");
    uint64_t value = 0;
    in >> value;
    return value;
}

std::string WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string WriteFile(const TempDir& dir, const std::string& name, const std::vector<unsigned char>& bytes) {
    return WriteBytes(dir / name, bytes);
}

json RunMessage(const std::string& action, json drives, json extra = json::object()) {
    json message{{"type", "run"}, {"action", action}, {"drives", std::move(drives)}, {"verify", true}};
    message.update(extra);
    return message;
}

TEST(HelperTest, ListsTheTestDrivesWithTheirIdentity) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice one(8 * MiB), two(16 * MiB);
    HelperProcess helper(one.Path() + ":" + two.Path());
    const json drives = helper.List();
    ASSERT_EQ(drives.size(), 2u) << helper.Seen();
    for (const LoopDevice* loop : {&one, &two}) {
        struct stat info {};
        ASSERT_EQ(stat(loop->Path().c_str(), &info), 0);
        const auto drive = std::find_if(drives.begin(), drives.end(), [&](const json& d) { return d["path"] == loop->Path(); });
        ASSERT_NE(drive, drives.end()) << helper.Seen();
        EXPECT_EQ((*drive)["device"].get<uint64_t>(), static_cast<uint64_t>(info.st_rdev));
        EXPECT_EQ((*drive)["diskSequence"].get<uint64_t>(), DiskSequence(loop->Name()));
        EXPECT_EQ((*drive)["size"].get<uint64_t>(), loop == &one ? 8 * MiB : 16 * MiB);
        EXPECT_TRUE((*drive)["diskNumber"].is_number_unsigned());
        EXPECT_FALSE((*drive)["text"].get<std::string>().empty());
    }
}

TEST(HelperTest, ZeroesOnlyTheNamedDrive) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice chosen(8 * MiB), other(8 * MiB);
    chosen.Fill(0x5A);
    other.Fill(0x5A);
    HelperProcess helper(chosen.Path() + ":" + other.Path());
    const json drives = helper.List();
    ASSERT_TRUE(helper.Send(RunMessage("zero", json::array({Named(drives, chosen.Path())}))));
    const auto ended = helper.Next("runEnded");
    ASSERT_TRUE(ended) << helper.Seen();
    EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
    EXPECT_TRUE(helper.Saw("statusAdded") && helper.Saw("banner")) << helper.Seen();
    EXPECT_TRUE(AllBytes(test::ReadAllDirect(chosen.Path(), 8 * MiB), 0));
    EXPECT_TRUE(AllBytes(test::ReadAllDirect(other.Path(), 8 * MiB), 0x5A));
    helper.CloseSocket();
    EXPECT_EQ(helper.Exit(), 0);
}

// The image as a file of each kind the write reads through its descriptor.
std::string ImageOfKind(const std::string& kind, const std::string& raw) {
    if (kind == "raw") return raw;
    const std::string path = raw + "." + kind;
    if (kind == "gz") test::RunOrFail({"sh", "-c", "gzip -c '" + raw + "' > '" + path + "'"});
    if (kind == "zip") test::RunOrFail({"zip", "-jq", path, raw});
    return path;
}

TEST(HelperTest, WritesTheImageItWasGivenAsADescriptor) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = RandomBytes(3 * MiB + 4096 + 123, 19);
    for (const std::string kind : {"raw", "gz", "zip"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const std::string imagePath = ImageOfKind(kind, WriteFile(dir, "stick.img", image));
        LoopDevice drive(8 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path());
        const json drives = helper.List();
        const int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The path is never opened again: another file in its place changes nothing.
        std::filesystem::rename(imagePath, dir / "moved");
        WriteFile(dir, std::filesystem::path(imagePath).filename(), RandomBytes(image.size(), 7));
        ASSERT_TRUE(helper.Send(
            RunMessage("write", json::array({Named(drives, drive.Path())}), {{"imagePath", imagePath}}), {fd}));
        close(fd);
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), 8 * MiB);
        ASSERT_EQ(written.size(), 8 * MiB);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
        EXPECT_TRUE(AllBytes({written.begin() + static_cast<long>(image.size()), written.end()}, 0x5A));
        // The texts name the image as the user chose it.
        EXPECT_TRUE(helper.Logged("Writing image " + imagePath)) << helper.Seen();
    }
}

// `path` opened for reading with `user`'s file-system identity on this
// thread, as the window of that user opens it: a file server sees the
// user as the opener.
int OpenAsUser(const std::string& path, const User& user) {
    const size_t slash = path.rfind('/');
    const int folder = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    setfsgid(user.gid);
    setfsuid(user.uid);
    const int fd = openat(folder, path.c_str() + slash + 1, O_RDONLY | O_CLOEXEC);
    setfsuid(0);
    setfsgid(0);
    close(folder);
    return fd;
}

// The handed descriptor is what the helper reads, never a file it opens
// again as root: an image whose reads through the user's open end at
// 1 MiB, as a device's config space reads shorter for a user, gives the
// drive nothing past what the user's read returns. A raw image fails at
// 1 MiB, the drive holding what came before it; a zip, whose directory
// lies past that, is refused whole.
TEST(HelperTest, WritesOnlyWhatTheHandedDescriptorReads) {
    REQUIRE_FUSE();
    REQUIRE_NOBODY();
    const auto image = RandomBytes(2 * MiB, 29);
    for (const std::string kind : {"raw", "zip"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const std::string made = ImageOfKind(kind, WriteFile(dir, "stick.img", image));
        const std::string text = test::ReadTextFile(made);
        const std::vector<unsigned char> bytes(text.begin(), text.end());
        test::FaultyFile file(bytes.size(), {"--user-reads-end-at", std::to_string(MiB)}, &bytes);
        ASSERT_TRUE(file.Ready());
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path());
        const json drives = helper.List();
        const int fd = OpenAsUser(file.Path(), *nobody);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", file.Path()}, {"verify", false}}),
                                {fd}));
        close(fd);
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        EXPECT_TRUE((*ended)["failed"].get<bool>() || !(*ended)["started"].get<bool>()) << helper.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), 4 * MiB);
        ASSERT_EQ(written.size(), 4 * MiB);
        EXPECT_TRUE(AllBytes({written.begin() + MiB, written.end()}, 0x5A)) << "nothing past the user's read";
        if (kind == "raw") {
            EXPECT_TRUE(helper.Logged("Error: Failed to read from " + file.Path() + " at offset 1048576"))
                << helper.Seen();
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + MiB, written.begin())) << "what the user's read gave";
        } else {
            EXPECT_TRUE(AllBytes(written, 0x5A)) << "a zip whose directory the user cannot read is refused";
        }
    }
}

// The set-up's question about a drive smaller than the image goes to the
// window, and the set-up waits for its answer; a window gone answers No.
TEST(HelperTest, AsksTheWindowAboutADriveSmallerThanTheImage) {
    TARNWICK_REQUIRE_LOOP();
    const auto image = RandomBytes(6 * MiB, 23);
    for (const std::string answer : {"no", "yes", "gone"}) {
        SCOPED_TRACE(answer);
        TempDir dir;
        const std::string imagePath = WriteFile(dir, "big.img", image);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path());
        const json drives = helper.List();
        const int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(helper.Send(
            RunMessage("write", json::array({Named(drives, drive.Path())}), {{"imagePath", imagePath}}), {fd}));
        close(fd);
        const auto question = helper.Next("question");
        ASSERT_TRUE(question) << helper.Seen();
        EXPECT_NE((*question)["text"].get<std::string>().find("is smaller than the image file"), std::string::npos);
        if (answer == "gone") {
            helper.CloseSocket();
            EXPECT_EQ(helper.Exit(), 0);
        } else {
            ASSERT_TRUE(helper.Send({{"type", "answer"}, {"yes", answer == "yes"}}));
            const auto ended = helper.Next("runEnded");
            ASSERT_TRUE(ended) << helper.Seen();
            EXPECT_EQ((*ended)["started"].get<bool>(), answer == "yes") << helper.Seen();
        }
        const auto written = test::ReadAllDirect(drive.Path(), 4 * MiB);
        if (answer == "yes")
            EXPECT_TRUE(std::equal(written.begin(), written.end(), image.begin()));
        else
            EXPECT_TRUE(AllBytes(written, 0x5A)) << "untouched";
    }
}

// The machine's own disk, as a made-up run would name it: the first disk
// of /sys/block that is no loop, ram or zram device; none on some machines.
json MachineDisk() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename();
        if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) continue;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::ifstream in(entry.path() / "dev");
        if (!(in >> major >> colon >> minor)) continue;
        return {{"device", static_cast<uint64_t>(makedev(major, minor))}, {"diskSequence", DiskSequence(name)}};
    }
    return json();
}

TEST(HelperTest, RefusesRunsItCannotTrust) {
    TARNWICK_REQUIRE_LOOP();
    TempDir dir;
    const std::string imagePath = WriteFile(dir, "stick.img", RandomBytes(MiB, 3));
    LoopDevice drive(8 * MiB);
    drive.Fill(0x5A);
    HelperProcess helper(drive.Path());
    const json drives = helper.List();
    const json listed = Named(drives, drive.Path());
    ASSERT_FALSE(listed.is_null()) << helper.Seen();
    json stale = listed;
    stale["diskSequence"] = listed["diskSequence"].get<uint64_t>() + 1000;
    const int readable = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    const int pathOnly = open(imagePath.c_str(), O_PATH | O_CLOEXEC);
    const int writeOnly = open(imagePath.c_str(), O_WRONLY | O_CLOEXEC);
    const int backing = open(drive.BackingFile().c_str(), O_RDONLY | O_CLOEXEC);
    const int device = open(drive.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(readable >= 0 && pathOnly >= 0 && writeOnly >= 0 && backing >= 0 && device >= 0);
    const json withImage{{"imagePath", imagePath}};
    const char* notListed = "of the run is not one that was listed";
    struct Case {
        const char* what;
        json message;
        std::vector<int> descriptors;
        const char* says;
    };
    std::vector<Case> cases{
        {"a made-up device", RunMessage("zero", json::array({{{"device", 0xFFFF0FFFu}, {"diskSequence", 1}}})), {},
         notListed},
        {"a listed device of another disk sequence", RunMessage("zero", json::array({stale})), {}, notListed},
        {"a listed drive beside one not listed",
         RunMessage("zero", json::array({listed, {{"device", 1}, {"diskSequence", 1}}})), {}, notListed},
        {"a drive named by its path", RunMessage("zero", json::array({{{"path", drive.Path()}}})), {}, notListed},
        {"no drive", RunMessage("zero", json::array()), {}, "names no drive"},
        {"a write without its image descriptor", RunMessage("write", json::array({listed}), withImage), {},
         "without its image"},
        {"a write whose descriptor has no read access", RunMessage("write", json::array({listed}), withImage),
         {pathOnly}, "not open for reading"},
        {"a write whose descriptor is write-only", RunMessage("write", json::array({listed}), withImage), {writeOnly},
         "not open for reading"},
        {"a write of the file behind the drive", RunMessage("write", json::array({listed}), withImage), {backing},
         "cannot overlap with any of the drives"},
        {"a write of a device", RunMessage("write", json::array({listed}), withImage), {device},
         "is a device or a special file"},
        {"a create without its target", RunMessage("create", json::array({listed})), {}, "without its target"},
        {"a create of a relative path", RunMessage("create", json::array({listed}), {{"imagePath", "stick.img"}}), {},
         "not absolute"},
        {"a create with a descriptor", RunMessage("create", json::array({listed}), withImage), {readable},
         "descriptors it does not read"},
        {"a create into a folder", RunMessage("create", json::array({listed}), {{"imagePath", dir.Path()}}), {},
         "is a folder"},
        {"an unknown action", RunMessage("format", json::array({listed})), {}, "unknown action"},
        {"a flag of the wrong type", RunMessage("zero", json::array({listed}), {{"verify", "yes"}}), {},
         "its field \"verify\" is not true or false"},
        {"a path longer than any path", RunMessage("create", json::array({listed}),
                                                  {{"imagePath", "/" + std::string(PATH_MAX + 1, 'a')}}),
         {}, "its field \"imagePath\" is too long"},
    };
    if (json own = MachineDisk(); !own.is_null())
        cases.push_back(
            {"the machine's own disk", RunMessage("write", json::array({own}), withImage), {readable}, notListed});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(helper.Send(c.message, c.descriptors));
        const auto error = helper.Next("error");
        ASSERT_TRUE(error) << helper.Seen();
        const std::string text = (*error)["text"];
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(helper.Logged(text)) << helper.Seen();
        EXPECT_FALSE(helper.Saw("statusAdded")) << helper.Seen();
    }
    for (int fd : {readable, pathOnly, writeOnly, backing, device}) close(fd);
    // The refusals left the list as it was: the listed drive still runs.
    ASSERT_TRUE(helper.Send(RunMessage("zero", json::array({listed}), {{"bootOnly", true}})));
    const auto ended = helper.Next("runEnded");
    ASSERT_TRUE(ended) << helper.Seen();
    EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
    // ... and only once: a second run needs a new list.
    ASSERT_TRUE(helper.Send(RunMessage("zero", json::array({listed}))));
    ASSERT_TRUE(helper.Next("error")) << helper.Seen();
    const auto bytes = test::ReadAllDirect(drive.Path(), 8 * MiB);
    EXPECT_TRUE(AllBytes({bytes.begin() + 4 * MiB, bytes.end()}, 0x5A)) << "only the boot areas were zeroed";
}

// A frame's bytes: its length, big-endian, then the body as it stands.
std::string Framed(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
}

TEST(HelperTest, AFrameItCannotReadEndsTheConnection) {
    const std::string huge{'\x00', '\x20', '\x00', '\x00'};  // 2 MiB announced
    const size_t deep = 100000;
    const std::vector<std::pair<const char*, std::string>> frames{
        {"too long", huge},
        {"not JSON", Framed("hello")},
        {"not an object", Framed("[1,2]")},
        {"empty", Framed("")},
        {"nested deeper than anything the protocol sends",
         Framed("{\"type\":\"run\",\"drives\":" + std::string(deep, '[') + std::string(deep, ']') + "}")},
        {"bytes after the object", Framed("{\"type\":\"list\"} {}")},
        {"a NUL inside a text", Framed("{\"type\":\"run\",\"imagePath\":\"/tmp/a\\u0000b\"}")},
    };
    for (const auto& [what, bytes] : frames) {
        SCOPED_TRACE(what);
        HelperProcess helper("");
        ASSERT_TRUE(helper.SendRaw(bytes));
        EXPECT_TRUE(helper.Closed()) << helper.Seen();
        EXPECT_TRUE(helper.ErrorSays("refused")) << helper.Seen();
        EXPECT_EQ(helper.Exit(), 2);
    }
}

// A helper killed outright leaves its run's keyring folder behind: the next
// helper removes the folders of helpers that are no more, and nothing else.
TEST(HelperTest, RemovesTheKeyringFoldersOfHelpersThatAreGone) {
    TempDir temporary;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string base = temporary / "tarnwick-keyring-";
    const std::string stale = base + std::to_string(gone) + "-aaaaaa";
    const std::string live = base + std::to_string(getpid()) + "-bbbbbb";
    const std::string victim = temporary / "victim";
    const std::string link = base + std::to_string(gone) + "-cccccc";
    for (const std::string& folder : {stale, live, victim}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    WriteBytes(stale + "/pubring.kbx", {1, 2, 3});
    WriteBytes(victim + "/kept", {1});
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    HelperProcess helper("");
    unsetenv("TMPDIR");
    ASSERT_TRUE(helper.Next("hello"));
    helper.CloseSocket();
    EXPECT_EQ(helper.Exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(stale)) << "the folder of a helper that is gone";
    EXPECT_TRUE(std::filesystem::exists(live)) << "the folder of a helper still running";
    EXPECT_TRUE(std::filesystem::is_symlink(link) && std::filesystem::exists(victim + "/kept")) << "a link is no folder";
}

// A peer that sends and never reads cannot grow the helper: its frames wait
// in a bounded inbox, the answers in a bounded outbox, and then it is dropped.
TEST(HelperTest, AWindowThatDoesNotReadIsDropped) {
    HelperProcess helper("");
    auto peakKiB = [&helper] {
        long peak = 0;
        std::ifstream status("/proc/" + std::to_string(helper.Pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
        return peak;
    };
    ASSERT_TRUE(helper.Next("hello"));
    const long before = peakKiB();
    const std::string junk = Framed("{\"type\":\"junk\"}");
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += junk;
    long peak = before;
    bool dropped = false;
    for (int round = 0; round < 3000 && !dropped; ++round) {
        dropped = !helper.SendRaw(burst);
        peak = std::max(peak, peakKiB());
    }
    EXPECT_TRUE(dropped) << "3,000,000 frames unread were all taken";
    EXPECT_LT(peak - before, 32 * 1024) << "growth of the peak resident memory in KiB";
    EXPECT_EQ(helper.Exit(), 2);
}

// The window's end of an image's stream, and the helper's end to hand.
struct StreamPair {
    StreamPair() { ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0; }
    ~StreamPair() {
        for (int& fd : ends)
            if (fd >= 0) close(fd);
    }
    int Ours() const { return ends[0]; }
    // The helper's end, once handed: it is the helper's from then on.
    int Theirs() const { return ends[1]; }
    void Handed() {
        close(ends[1]);
        ends[1] = -1;
    }
    bool ok = false;
    int ends[2] = {-1, -1};
};

// A run from an address whose bytes do not come (the window's server does
// not answer) waits in its set-up, on the session's thread; an abort, the
// window's end or a signal still stops it, before anything reached the
// drive.
TEST(HelperTest, AnAbortDuringTheSetUpIsHeard) {
    TARNWICK_REQUIRE_LOOP();
    for (const std::string how : {"abort", "gone", "SIGTERM"}) {
        SCOPED_TRACE(how);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path());
        const json drives = helper.List();
        StreamPair stream;
        ASSERT_TRUE(stream.ok);
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", "http://127.0.0.1:9/stick.img"}}),
                                {stream.Theirs()}));
        stream.Handed();
        if (how == "abort") {
            ASSERT_TRUE(helper.Send({{"type", "abort"}}));
            const auto ended = helper.Next("runEnded");
            ASSERT_TRUE(ended) << helper.Seen();
            EXPECT_FALSE((*ended)["started"].get<bool>());
            EXPECT_TRUE(helper.Logged("aborted before it started")) << helper.Seen();
            EXPECT_EQ(helper.List().size(), 1u) << "the helper serves on";
            helper.CloseSocket();
        } else if (how == "gone") {
            helper.CloseSocket();
        } else {
            ASSERT_EQ(kill(helper.Pid(), SIGTERM), 0);
            EXPECT_TRUE(helper.ErrorSays("told to end (SIGTERM)")) << helper.Seen();
        }
        EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
        EXPECT_TRUE(AllBytes(test::ReadAllDirect(drive.Path(), 4 * MiB), 0x5A));
    }
}

// A write held by its drive, then aborted by the window's message, by the
// window going away or by a signal: every way, the drive ends holding the
// image's first MiB and no more than was written before the abort.
TEST(HelperTest, AnAbortOrTheWindowGoneRestoresTheFirstBlock) {
    REQUIRE_FUSE();
    const auto image = RandomBytes(16 * MiB, 5);
    for (const std::string how : {"abort", "gone", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        const std::string imagePath = WriteFile(dir, "stick.img", image);
        test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
        ASSERT_TRUE(file.Ready());
        LoopDevice drive(file.Path());
        ASSERT_TRUE(drive.Ok());
        HelperProcess helper(drive.Path());
        test::ReleaseAtExit release({&file});
        const json drives = helper.List();
        const int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", imagePath}, {"verify", false}}),
                                {fd}));
        close(fd);
        ASSERT_TRUE(helper.WaitForLog("Writing image ")) << helper.Seen();
        ASSERT_TRUE(file.Held()) << helper.Seen();
        if (how == "abort") {
            ASSERT_TRUE(helper.Send({{"type", "abort"}}));
            ASSERT_TRUE(helper.WaitForLog("Attempting to abort")) << helper.Seen();
            file.Release();
            const auto ended = helper.Next("runEnded");
            ASSERT_TRUE(ended) << helper.Seen();
            EXPECT_TRUE((*ended)["failed"].get<bool>());
            EXPECT_EQ(helper.List().size(), 1u) << "the helper serves on";
        } else {
            if (how == "gone") helper.CloseSocket();
            else ASSERT_EQ(kill(helper.Pid(), how == "SIGTERM" ? SIGTERM : SIGHUP), 0);
            ASSERT_TRUE(helper.ErrorSays("the connection closed during a run")) << helper.Seen();
            file.Release();
            EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
        }
        const auto written = test::ReadAllDirect(drive.Path(), 16 * MiB);
        ASSERT_EQ(written.size(), 16 * MiB);
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + MiB, written.begin())) << "the first MiB put back";
        EXPECT_FALSE(std::equal(image.end() - 2 * MiB, image.end(), written.end() - 2 * MiB)) << "the write went on";
    }
}

// The hello comes before anything else; level-2 lines come only while the
// window has asked for debug mode.
TEST(HelperTest, SaysHelloFirstAndForwardsDebugLinesWhenAsked) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice drive(8 * MiB);
    HelperProcess helper(drive.Path());
    ASSERT_TRUE(helper.Next("hello")) << helper.Seen();
    EXPECT_EQ(helper.Messages().front(), json({{"type", "hello"}, {"version", helper::ProtocolVersion}}));
    const std::string debugLine = "Opening handle to " + drive.Path();
    auto debugLines = [&] {
        return std::count_if(helper.Messages().begin(), helper.Messages().end(), [&](const json& m) {
            return m.value("type", "") == "log" && m.value("line", "").find(debugLine) != std::string::npos;
        });
    };
    ASSERT_EQ(helper.List().size(), 1u) << helper.Seen();
    EXPECT_EQ(debugLines(), 0) << helper.Seen();
    ASSERT_TRUE(helper.Send({{"type", "debug"}, {"on", true}}));
    ASSERT_EQ(helper.List().size(), 1u) << helper.Seen();
    EXPECT_EQ(debugLines(), 1) << helper.Seen();
    ASSERT_TRUE(helper.Send({{"type", "debug"}, {"on", false}}));
    ASSERT_EQ(helper.List().size(), 1u) << helper.Seen();
    EXPECT_EQ(debugLines(), 1) << "debug mode is off again";
    ASSERT_TRUE(helper.Send({{"type", "debug"}, {"on", "yes"}}));
    const auto error = helper.Next("error");
    ASSERT_TRUE(error) << helper.Seen();
    EXPECT_NE((*error)["text"].get<std::string>().find("Refused a message"), std::string::npos);
}

// Folders of a user's run: one the user owns, and one only root may write.
struct UserFolders {
    explicit UserFolders(const User& user) : mine(base / "mine"), roots(base / "roots") {
        chmod(base.Path().c_str(), 0755);
        mkdir(mine.c_str(), 0755);
        mkdir(roots.c_str(), 0755);
        ok = chown(mine.c_str(), user.uid, user.gid) == 0;
    }
    TempDir base;
    std::string mine;
    std::string roots;
    bool ok = false;
};

uid_t OwnerOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A create asked for by a window of an unprivileged user: the image, its
// block map and its log are made by that user, and a target the user may
// not write is refused with the usual open failure, nothing written.
TEST(HelperTest, CreatesImagesWithTheUsersRights) {
    TARNWICK_REQUIRE_LOOP();
    REQUIRE_NOBODY();
    UserFolders folders(*nobody);
    ASSERT_TRUE(folders.ok);
    TempDir backing;
    auto content = RandomBytes(8 * MiB, 41);
    std::fill(content.begin() + 2 * MiB, content.begin() + 5 * MiB, 0);  // left as holes, yet mapped
    LoopDevice drive(WriteFile(backing, "drive", content));
    ASSERT_TRUE(drive.Ok());
    const std::vector<unsigned char> rootsBytes(4096, 0x33);
    const std::string rootsFile = WriteBytes(folders.mine + "/roots.img", rootsBytes);
    ASSERT_EQ(chmod(rootsFile.c_str(), 0644), 0);

    HelperProcess helper(drive.Path(), *nobody);
    ASSERT_TRUE(helper.Next("hello")) << helper.Seen();
    EXPECT_EQ(helper.Messages().front()["type"], "hello");
    ASSERT_TRUE(helper.Send({{"type", "debug"}, {"on", true}}));
    struct Target {
        const char* what;
        std::string path;
        bool made;
    };
    const std::vector<Target> targets{
        {"a folder only root may write", folders.roots + "/stick.img", false},
        {"a file only root may write, in the user's folder", rootsFile, false},
        {"the user's own folder", folders.mine + "/stick.img", true},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.what);
        const json drives = helper.List();
        ASSERT_TRUE(helper.Send(
            RunMessage("create", json::array({Named(drives, drive.Path())}), {{"imagePath", target.path}})));
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        EXPECT_EQ((*ended)["failed"].get<bool>(), !target.made) << helper.Seen();
        if (!target.made) {
            EXPECT_TRUE(helper.Logged("Error: Failed to create image file " + target.path + ": Permission denied."))
                << helper.Seen();
            EXPECT_TRUE(helper.Logged("Failed with error code 13: Permission denied")) << helper.Seen();
            continue;
        }
        const std::string mapPath = BlockMapPathFor(target.path);
        const std::string logPath = folders.mine + "/stick.log";
        EXPECT_EQ(FilesIn(folders.mine), (std::vector<std::string>{"roots.img", "stick.img", "stick.img.bmap", "stick.log"}));
        for (const std::string& made : {target.path, mapPath, logPath}) EXPECT_EQ(OwnerOf(made), nobody->uid) << made;
        const auto image = test::ReadAllDirect(target.path, 512 + 8 * MiB + 1);
        ASSERT_EQ(image.size(), 512 + 8 * MiB);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), image.begin() + 512)) << "the drive, byte for byte";
        BlockMap map;
        std::string error;
        ASSERT_TRUE(ReadBlockMap(mapPath, map, error)) << error;
        // No file system tells of free space: every block is mapped.
        EXPECT_EQ(map.mappedBlocksCount, map.blocksCount);
    }
    EXPECT_TRUE(FilesIn(folders.roots).empty()) << "nothing written where only root may write";
    EXPECT_EQ(test::ReadAllDirect(rootsFile, 8192), rootsBytes);
    EXPECT_EQ(test::ReadAllDirect(drive.Path(), 8 * MiB), content) << "the drive is only read";
    helper.CloseSocket();
    EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
}

// A write's block map is looked for and read with the user's rights: one
// the user may read gives the ranges written, one only root may read
// refuses the run (as any map that cannot be read), unless maps are off.
TEST(HelperTest, ReadsAWritesBlockMapWithTheUsersRights) {
    TARNWICK_REQUIRE_LOOP();
    REQUIRE_NOBODY();
    UserFolders folders(*nobody);
    ASSERT_TRUE(folders.ok);
    constexpr uint32_t Block = 4096;
    const auto image = RandomBytes(2 * MiB, 43);
    const std::string imagePath = WriteBytes(folders.mine + "/stick.img", image);
    std::vector<BlockRange> ranges{{0, 15, {}}, {300, 310, {}}};
    for (BlockRange& range : ranges) {
        RangeDigest digest("sha256");
        digest.Update(image.data() + range.first * Block, (range.last - range.first + 1) * Block);
        range.checksum = digest.Final();
    }
    const std::string mapText = BlockMapText(image.size(), Block, ranges);
    const std::string mapPath = folders.mine + "/stick.img.bmap";
    std::ofstream(mapPath) << mapText;
    enum class Outcome { Mapped, Refused, Whole };
    struct Case {
        const char* what;
        mode_t mode;
        bool useBlockMap;
        Outcome outcome;
    };
    for (const Case& c : {Case{"a map the user may read", 0644, true, Outcome::Mapped},
                          Case{"a map only root may read", 0600, true, Outcome::Refused},
                          Case{"a map only root may read, maps off", 0600, false, Outcome::Whole}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(mapPath.c_str(), c.mode), 0);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path(), *nobody);
        const json drives = helper.List();
        const int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", imagePath}, {"useBlockMap", c.useBlockMap}}),
                                {fd}));
        close(fd);
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), 4 * MiB);
        ASSERT_EQ(written.size(), 4 * MiB);
        auto same = [&](uint64_t first, uint64_t last) {
            return std::equal(image.begin() + static_cast<long>(first * Block),
                              image.begin() + static_cast<long>((last + 1) * Block),
                              written.begin() + static_cast<long>(first * Block));
        };
        auto untouched = [&](uint64_t from, uint64_t to) {
            return AllBytes({written.begin() + static_cast<long>(from), written.begin() + static_cast<long>(to)}, 0x5A);
        };
        switch (c.outcome) {
            case Outcome::Mapped:
                EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
                EXPECT_TRUE(helper.Logged("Using block map " + mapPath)) << helper.Seen();
                EXPECT_TRUE(same(0, 15) && same(300, 310));
                EXPECT_TRUE(untouched(16 * Block, 300 * Block)) << "blocks outside the map are not written";
                EXPECT_TRUE(untouched(311 * Block, 4 * MiB));
                break;
            case Outcome::Refused: {
                EXPECT_FALSE((*ended)["started"].get<bool>()) << helper.Seen();
                const std::string refusal = "Error: Block map " + mapPath +
                                            " refused: it cannot be read (Permission denied). Nothing was written.";
                EXPECT_TRUE(helper.Logged(refusal)) << helper.Seen();
                EXPECT_TRUE(helper.Saw("errorBox")) << helper.Seen();
                EXPECT_TRUE(untouched(0, 4 * MiB)) << "nothing written";
                break;
            }
            case Outcome::Whole:
                EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
                EXPECT_FALSE(helper.Logged("block map")) << helper.Seen();
                EXPECT_TRUE(same(0, image.size() / Block - 1));
                EXPECT_TRUE(untouched(image.size(), 4 * MiB));
                break;
        }
    }
}

// A signed map is checked against the public keys the window sends, never
// root's keyring: with the user's keys the map is used and its signer
// logged; with none it is refused and nothing written. The run's keyring
// folder is gone once the run is.
TEST(HelperTest, ChecksAMapsSignatureAgainstTheUsersKeys) {
    TARNWICK_REQUIRE_LOOP();
    REQUIRE_NOBODY();
    if (!test::HaveTool("gpg")) GTEST_SKIP() << "needs gpg";
    UserFolders folders(*nobody);
    ASSERT_TRUE(folders.ok);
    const std::string home = folders.base.Path() + "/gnupg";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    auto gpg = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command{"env", "GNUPGHOME=" + home, "gpg", "--batch", "--yes",
                                         "--pinentry-mode", "loopback", "--passphrase", ""};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::RunOrFail(command);
    };
    gpg({"--quick-gen-key", "Tarnwick Test <maps@tarnwick.example>", "default", "default", "never"});
    constexpr uint32_t Block = 4096;
    const auto image = RandomBytes(1 * MiB, 47);
    const std::string imagePath = WriteBytes(folders.mine + "/stick.img", image);
    std::vector<BlockRange> ranges{{0, 7, {}}};
    RangeDigest digest("sha256");
    digest.Update(image.data(), 8 * Block);
    ranges[0].checksum = digest.Final();
    const std::string mapPath = folders.mine + "/stick.img.bmap";
    std::ofstream(mapPath) << BlockMapText(image.size(), Block, ranges);
    gpg({"--armor", "--detach-sign", "--output", mapPath + ".asc", mapPath});
    ASSERT_EQ(chmod((mapPath + ".asc").c_str(), 0644), 0);
    // The user's public keys as the window exports them.
    const int keys = memfd_create("keys", MFD_CLOEXEC);
    ASSERT_GE(keys, 0);
    setenv("GNUPGHOME", home.c_str(), 1);
    std::string error;
    ASSERT_TRUE(ExportPublicKeys(keys, error)) << error;
    unsetenv("GNUPGHOME");
    // The helper's temporary folder, to see its keyring folder go.
    const std::string temporary = folders.base.Path() + "/tmp";
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    const char* savedTemporary = getenv("TMPDIR");
    const std::string saved = savedTemporary ? savedTemporary : "";
    for (const bool sendKeys : {true, false}) {
        SCOPED_TRACE(sendKeys ? "the user's keys sent" : "no keys sent");
        LoopDevice drive(2 * MiB);
        drive.Fill(0x5A);
        setenv("TMPDIR", temporary.c_str(), 1);
        HelperProcess helper(drive.Path(), *nobody);
        if (savedTemporary) setenv("TMPDIR", saved.c_str(), 1);
        else unsetenv("TMPDIR");
        const json drives = helper.List();
        const int fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<int> sent{fd};
        if (sendKeys) sent.push_back(keys);
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", imagePath}, {"keyring", sendKeys}}),
                                sent));
        close(fd);
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), 2 * MiB);
        if (sendKeys) {
            EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
            EXPECT_TRUE(helper.Logged("Block map signed by Tarnwick Test <maps@tarnwick.example> (")) << helper.Seen();
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + 8 * Block, written.begin()));
        } else {
            EXPECT_FALSE((*ended)["started"].get<bool>()) << helper.Seen();
            EXPECT_TRUE(helper.Logged("which is not in the keyring")) << helper.Seen();
            EXPECT_TRUE(AllBytes(written, 0x5A)) << "nothing written";
        }
        helper.CloseSocket();
        EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
        for (const auto& left : std::filesystem::directory_iterator(temporary))
            ADD_FAILURE() << "the run's keyring folder is removed: " << left.path() << " is left";
    }
    close(keys);
    test::Run({"env", "GNUPGHOME=" + home, "gpgconf", "--kill", "all"});
}

// An image from a web address comes without a descriptor and is fetched by
// the engine; the window's SHA-256 is checked as it streams: a match is
// written and verified, a mismatch fails the drive and leaves no image's
// first block on it.
TEST(HelperTest, WritesAnImageFromAnAddressAsTheWindowHandsIt) {
    TARNWICK_REQUIRE_LOOP();
    if (!test::HaveTool("sha256sum")) GTEST_SKIP() << "needs sha256sum";
    TempDir dir;
    const auto image = RandomBytes(3 * MiB, 53);
    const std::string file = WriteBytes(dir / "stick.img", image);
    const std::string digest = test::RunOrFail({"sha256sum", file}).substr(0, 64);
    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // How the window's end of the stream behaves: all of it, then its end
    // marker; or cut short, by a failure it names or by leaving.
    enum class Sent { Whole, Failure, Left, TooMuch };
    struct Case {
        const char* what;
        std::string sha256;
        Sent sent;
        bool good;
        const char* says;
    };
    const std::vector<Case> cases{
        {"the right SHA-256", digest, Sent::Whole, true, ""},
        {"no SHA-256", "", Sent::Whole, true, ""},
        {"a wrong SHA-256", wrong, Sent::Whole, false, "Image checksum does not match"},
        {"the window's download failed", "", Sent::Failure, false, "the server went away"},
        {"the window left in the middle", "", Sent::Left, false, "ended before the image did"},
        {"more bytes than the size given", "", Sent::TooMuch, false, "more bytes than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopDevice drive(4 * MiB);
        drive.Fill(0x5A);
        HelperProcess helper(drive.Path());
        const json drives = helper.List();
        StreamPair stream;
        ASSERT_TRUE(stream.ok);
        json extra{{"imagePath", "http://images.example/stick.img"}, {"size", image.size()}};
        if (!c.sha256.empty()) extra["sha256"] = c.sha256;
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}), extra),
                                {stream.Theirs()}));
        stream.Handed();
        const size_t half = image.size() / 2;
        ASSERT_TRUE(SendHandedPiece(stream.Ours(), image.data(), half));
        if (c.sent == Sent::Failure) ASSERT_TRUE(SendHandedFailure(stream.Ours(), "the server went away"));
        if (c.sent == Sent::Whole || c.sent == Sent::TooMuch) {
            ASSERT_TRUE(SendHandedPiece(stream.Ours(), image.data() + half, image.size() - half));
            if (c.sent == Sent::TooMuch) SendHandedPiece(stream.Ours(), image.data(), 512);
            SendHandedEnd(stream.Ours());
        }
        close(stream.ends[0]);
        stream.ends[0] = -1;
        const auto ended = helper.Next("runEnded");
        ASSERT_TRUE(ended) << helper.Seen();
        const auto written = test::ReadAllDirect(drive.Path(), image.size());
        if (c.good) {
            EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
            EXPECT_EQ(written, image);
        } else {
            EXPECT_TRUE((*ended)["failed"].get<bool>()) << helper.Seen();
            EXPECT_TRUE(helper.Logged(c.says)) << helper.Seen();
            // An image of another digest is none to boot; a cut one gets
            // its first block, as every failed write does.
            if (c.sent == Sent::Whole)
                EXPECT_FALSE(std::equal(image.begin(), image.begin() + 512, written.begin())) << "no first block";
            if (c.sent == Sent::Failure || c.sent == Sent::Left)
                EXPECT_FALSE(std::equal(image.end() - MiB, image.end(), written.end() - MiB)) << "not written whole";
        }
        helper.CloseSocket();
        EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
    }
}

// The helper fetches nothing: an address must come with its stream.
TEST(HelperTest, FetchesNoAddressItself) {
    TARNWICK_REQUIRE_LOOP();
    LoopDevice drive(4 * MiB);
    HelperProcess helper(drive.Path());
    const json drives = helper.List();
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const std::vector<int>& descriptors : {std::vector<int>{}, std::vector<int>{file}}) {
        ASSERT_TRUE(helper.Send(RunMessage("write", json::array({Named(drives, drive.Path())}),
                                           {{"imagePath", "http://127.0.0.1:9/stick.img"}}),
                                descriptors));
        const auto error = helper.Next("error");
        ASSERT_TRUE(error) << helper.Seen();
        EXPECT_FALSE((*error)["text"].get<std::string>().empty());
    }
    close(file);
}

// While no run is active a drive change is told, once for its burst; during
// a run it is not.
TEST(HelperTest, TellsOfDriveChangesOnlyWhileNoRunIsActive) {
    REQUIRE_FUSE();
    test::FaultyFile file(32 * MiB, {"--hold-from", std::to_string(8 * MiB)});
    ASSERT_TRUE(file.Ready());
    LoopDevice held(file.Path());
    ASSERT_TRUE(held.Ok());
    LoopDevice plugged(8 * MiB);
    HelperProcess helper(held.Path() + ":" + plugged.Path());
    test::ReleaseAtExit release({&file});
    ASSERT_TRUE(helper.Send({{"type", "debug"}, {"on", true}}));
    const uint64_t sequence = Named(helper.List(), plugged.Path()).value("diskSequence", uint64_t{0});
    ASSERT_NE(sequence, 0u) << helper.Seen();

    // Another stick takes the loop's place while the helper is idle.
    TempDir dir;
    ASSERT_TRUE(plugged.ReplaceBackingFile(WriteFile(dir, "other", RandomBytes(8 * MiB, 47))))
        << "the loop number was taken by another test in between";
    ASSERT_TRUE(helper.Next("drivesChanged")) << helper.Seen();
    const json drives = helper.List();
    EXPECT_GT(Named(drives, plugged.Path()).value("diskSequence", uint64_t{0}), sequence) << helper.Seen();

    // A run holds its drive; the other drive changes meanwhile.
    ASSERT_TRUE(helper.Send(RunMessage("zero", json::array({Named(drives, held.Path())}), {{"verify", false}})));
    ASSERT_TRUE(file.Held()) << helper.Seen();
    std::ofstream("/sys/block/" + plugged.Name() + "/uevent") << "change";
    ASSERT_TRUE(helper.WaitForLog("(during a run: not told)")) << helper.Seen();
    file.Release();
    const auto ended = helper.Next("runEnded");
    ASSERT_TRUE(ended) << helper.Seen();
    EXPECT_FALSE((*ended)["failed"].get<bool>()) << helper.Seen();
    const auto& seen = helper.Messages();
    const auto runStart = std::find_if(seen.begin(), seen.end(), [](const json& m) {
        return m.value("type", "") == "log" && m.value("line", "").find("Drives selected for Imaging") != std::string::npos;
    });
    ASSERT_NE(runStart, seen.end()) << helper.Seen();
    EXPECT_TRUE(std::none_of(runStart, seen.end(), [](const json& m) { return m.value("type", "") == "drivesChanged"; }))
        << helper.Seen();
    EXPECT_EQ(helper.List().size(), 2u) << helper.Seen();
    helper.CloseSocket();
    EXPECT_EQ(helper.Exit(), 0) << helper.Seen();
}

}  // namespace
}  // namespace tarnwick

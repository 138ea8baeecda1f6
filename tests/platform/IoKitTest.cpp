// The descriptor kit: an owned descriptor, a whole write, the scoped
// direct-I/O switch and the aligned read, on real loop devices; and the
// small text and program-folder helpers every layer shares.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ProgramFolder.h"
#include "common/Text.h"
#include "platform/linux/BlockDevice.h"
#include "platform/linux/Descriptor.h"
#include "platform/linux/DirectIo.h"
#include "tests/support/Commands.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

// F_GETFD fails on a closed descriptor. The answer is about the number alone, so it holds as long
// as nothing else has been opened that could have been given the same one.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

bool IsDirect(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsItOnByMoving) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int read = pipeEnds[0], write = pipeEnds[1];
    {
        platform::UniqueFd first(read);
        platform::UniqueFd second(std::move(first));
        // The moved-from owner is empty, so its destructor has nothing to close.
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), read);
        platform::UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(IsOpen(read));  // a move closes nothing
        third.Reset(write);         // the old one closed, the new one held
        EXPECT_FALSE(IsOpen(read));
        EXPECT_TRUE(IsOpen(write));
        // Gives the number up without closing it, so the end of this scope leaves the write end
        // open.
        const int released = third.Release();
        EXPECT_EQ(released, write);
    }
    EXPECT_TRUE(IsOpen(write));  // released: no longer closed by its owner
    {
        platform::UniqueFd owner(write);
        // A value set beforehand only to see that it is still there after the close.
        errno = EXDEV;
        owner.Reset();
        EXPECT_EQ(errno, EXDEV) << "a close must not change the caller's errno";
    }
    EXPECT_FALSE(IsOpen(write));
    platform::UniqueFd none;
    // An empty owner has nothing that could fail to close, so this counts as success.
    EXPECT_TRUE(none.Close());
}

TEST(WriteAll, WritesEveryByteThroughAPipeSmallerThanTheBuffer) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    platform::UniqueFd read(pipeEnds[0]), write(pipeEnds[1]);
    ::fcntl(write.Get(), F_SETPIPE_SZ, 4096);  // each write() moves at most this much
    // 1 MiB is 256 times the pipe's 4096 bytes, so one write() cannot take it all and the rest has
    // to be sent in further calls.
    std::string bytes(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, which would hide a lost or doubled block. Adding i /
    // 4096 shifts each 4 KiB block by one: the first starts with 0, the next with 1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    // The pipe has to be emptied while it is written, or the writer would block for ever once it
    // is full.
    std::thread reader([&] {
        char buffer[8192];
        for (ssize_t n; (n = ::read(read.Get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(platform::WriteAll(write.Get(), bytes));
    // The reader's loop ends only when read() returns 0, which needs the write end closed; joining
    // before this would hang.
    write.Reset();
    reader.join();
    EXPECT_TRUE(got == bytes);

    errno = 0;
    EXPECT_FALSE(platform::WriteAll(read.Get(), bytes));  // the read end
    EXPECT_EQ(errno, EBADF);
}

TEST(DirectIoScope, SwitchesForItsScopeAndGivesTheHandleBackAsItCame) {
    TARNWICK_REQUIRE_LOOP();
    test::LoopDevice loop(1 << 20);
    ASSERT_TRUE(loop.Ok());
    // Two separate opens, because the O_DIRECT flag belongs to the open file and duplicated
    // descriptors would share it.
    platform::UniqueFd cached(::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd direct(::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    ASSERT_TRUE(cached && direct);
    struct Case {
        int fd;
        bool asked;
        bool before;
    } cases[] = {{cached.Get(), true, false},
                 {cached.Get(), false, false},
                 {direct.Get(), false, true},
                 {direct.Get(), true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before ? "direct" : "cached") + " handle, asked " + (c.asked ? "on" : "off"));
        {
            const platform::DirectIoScope scope(c.fd, c.asked);
            EXPECT_EQ(scope.Direct(), c.asked);
            EXPECT_EQ(IsDirect(c.fd), c.asked);
            {
                // The inner scope must give back what it found, which is the outer scope's setting
                // and not the one the handle was opened with. A cached handle asked on goes
                // direct, cached, direct and at last cached.
                const platform::DirectIoScope inner(c.fd, !c.asked);  // and back, within
                EXPECT_EQ(IsDirect(c.fd), !c.asked);
            }
            EXPECT_EQ(IsDirect(c.fd), c.asked);
        }
        EXPECT_EQ(IsDirect(c.fd), c.before);
    }
}

// Reads of whole sectors around bytes at any offset, past the cache: a read
// that broke the alignment rule would fail with EINVAL.
TEST(ReadAligned, GivesTheBytesAskedForFromWholeSectors) {
    TARNWICK_REQUIRE_LOOP();
    constexpr uint64_t Size = 256 * 1024;
    for (const unsigned sector : {512u, 4096u}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        test::LoopDevice loop(Size, sector);
        ASSERT_TRUE(loop.Ok());
        std::vector<uint8_t> pattern(Size);
        // i * 31 alone repeats every 256 bytes, so all sectors would look alike. i / 509 grows by
        // 1 or 2 over 512 bytes, so data from the neighbouring sector does not match.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 509);
        {
            platform::UniqueFd out(::open(loop.Path().c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(out && platform::WriteAll(out.Get(), pattern.data(), pattern.size()));
            // The pattern was written through the cache, and the reads below go past it, so it is
            // put on the device first.
            ASSERT_EQ(::fsync(out.Get()), 0);
        }
        platform::UniqueFd fd(::open(loop.Path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
        ASSERT_TRUE(fd);
        const uint32_t alignment = platform::DirectReadAlignment(fd.Get());
        EXPECT_EQ(alignment, sector);
        // Room for the wanted bytes and for a partial sector at either end. With 4096-byte
        // sectors, 40000 bytes that begin 17 into a sector take ten whole ones, 40960 bytes.
        platform::PageBuffer buffer(64 * 1024 + 2 * alignment);
        ASSERT_TRUE(buffer);
        auto* data = static_cast<uint8_t*>(buffer.Data());
        struct Case {
            uint64_t position;
            size_t want;
            size_t bytes;  // the wanted bytes there are
        } cases[] = {
            {0, 4096, 4096},                       // aligned
            {1, 10, 10},                           // inside the first sector
            {sector - 1, 2, 2},                    // across a sector's end
            {3 * sector + 17, 40000, 40000},       // many sectors, neither end aligned
            {Size - 100, 100, 100},                // the device's last bytes
            {Size - 100, 1000, 100},               // past its end: the bytes there are
            {Size, 10, 0},                         // at its end
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("position " + std::to_string(c.position) + " want " + std::to_string(c.want));
            // Overwrites what the case before left in the buffer, so old bytes cannot pass for
            // ones just read.
            std::memset(data, 0xEE, buffer.Length());
            const platform::AlignedRead read = platform::ReadAligned(fd.Get(), data, alignment, c.position, c.want);
            ASSERT_TRUE(read.io.Ok()) << std::strerror(read.io.error);
            // The wanted bytes begin this far into the buffer, since the read starts at the
            // sector's beginning: position 1553 with 512-byte sectors has a lead of 17.
            EXPECT_EQ(read.lead, c.position % alignment);
            ASSERT_EQ(read.bytes, c.bytes);
            EXPECT_EQ(std::memcmp(data + read.lead, pattern.data() + c.position, c.bytes), 0);
        }
    }
    test::TempDir dir;
    platform::UniqueFd file(::open((dir / "image").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    EXPECT_EQ(platform::DirectReadAlignment(file.Get()), 4096u);  // a page for a file
}

TEST(TextHelpers, LowerAndFileNamePart) {
    // Only ASCII letters are lowered; the last two bytes are a capital letter in UTF-8 and must
    // come through unchanged.
    EXPECT_EQ(Lower("ABCDEF0123 Content-Length: BYTES.GZ \xC3\x84"), "abcdef0123 content-length: bytes.gz \xC3\x84");
    // A path that ends in a slash has an empty name part, and one without a slash is all name.
    const std::pair<const char*, const char*> names[] = {
        {"/srv/images/stick.img", "stick.img"}, {"stick.img", "stick.img"}, {"/srv/", ""}, {"/", ""}, {"", ""}};
    for (const auto& [path, name] : names) EXPECT_EQ(FileNamePart(path), name) << path;
}

TEST(ProgramFolder, FolderOfTheLinkTargetAndOfThisProgram) {
    test::TempDir dir;
    // The targets need not exist, because the folder is worked out from the link's text.
    ASSERT_EQ(::symlink("/opt/tarnwick/bin/tarnwick", (dir / "exe").c_str()), 0);
    ASSERT_EQ(::symlink("/tarnwick", (dir / "root").c_str()), 0);
    ASSERT_EQ(::symlink("tarnwick", (dir / "bare").c_str()), 0);
    // Filled beforehand to show that a failed call leaves the caller's string alone, both for a
    // target without a folder and for a missing link.
    std::string folder = "kept";
    EXPECT_EQ(FolderOfLinkTarget((dir / "bare").c_str(), folder), ENOENT);
    EXPECT_EQ(FolderOfLinkTarget((dir / "missing").c_str(), folder), ENOENT);
    EXPECT_EQ(folder, "kept");
    EXPECT_EQ(FolderOfLinkTarget((dir / "exe").c_str(), folder), 0);
    EXPECT_EQ(folder, "/opt/tarnwick/bin");
    EXPECT_EQ(FolderOfLinkTarget((dir / "root").c_str(), folder), 0);
    // A target directly under the root keeps its slash, so the result is not an empty string.
    EXPECT_EQ(folder, "/");
    const std::string running = RunningProgramFolder();
    EXPECT_EQ(running.substr(running.rfind('/')), "/platform") << running;
}

}  // namespace
}  // namespace tarnwick

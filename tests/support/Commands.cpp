/*
 * Starts other programs for tests and collects what they print, and gives tests temporary folders,
 * a process that keeps a folder busy, and file reads. Run spawns a command and waits for it;
 * RunOrFail and HaveTool build on it and judge its exit code. TempDir and ProgramInFolder tie a
 * folder or a process to an object's lifetime, so their destructors do the clean-up.
 */
#include "tests/support/Commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tarnwick::test {

CommandResult Run(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result;
    int out[2], in[2];
    // Close-on-exec ends vanish in the child, while the dup2 copies on 0, 1 and 2 stay open there.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see the end of the
    // output.
    close(out[1]);
    close(in[0]);
    // posix_spawnp returns the error number itself; exitCode keeps its initial -1.
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Ends the child's input, also when `input` is empty: a command that reads to the end would
    // otherwise wait forever.
    close(in[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A command ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// EXPECT_EQ only records the failure, so the caller goes on and gets the output even then.
std::string RunOrFail(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult result = Run(argv, input);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    EXPECT_EQ(result.exitCode, 0) << line << "\n" << result.output;
    return result.output;
}

// `command` is built into the shell, hence `sh`; `name` becomes part of its script.
bool HaveTool(const std::string& name) { return Run({"sh", "-c", "command -v " + name}).exitCode == 0; }

bool IsRoot() { return geteuid() == 0; }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. When it
    // fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

ProgramInFolder::ProgramInFolder(const std::string& folder) : folder_(folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ProgramInFolder::~ProgramInFolder() {
    // After a failed start pid_ is -1, and kill(-1) would signal every process the test may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ProgramInFolder::Ready() const {
    if (pid_ <= 0) return false;
    for (int look = 0; look < 1000; ++look) {
        std::error_code error;
        // The link holds the kernel's resolved path and is compared as text, so the folder must be
        // given absolute and without symbolic links.
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/cwd", error).string() == folder_)
            return true;
        usleep(10000);
    }
    return false;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<unsigned char> ReadAllDirect(const std::string& path, size_t length) {
    std::vector<unsigned char> data;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    bool direct = fd >= 0;
    if (!direct) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    constexpr size_t Chunk = 4 << 20;
    void* buffer = nullptr;
    // O_DIRECT wants aligned memory, offsets and lengths, hence the 4096-byte alignment and
    // requests of a whole Chunk.
    if (posix_memalign(&buffer, 4096, Chunk) != 0) {
        close(fd);
        return data;
    }
    data.reserve(length);
    off_t offset = 0;
    while (data.size() < length) {
        ssize_t n = pread(fd, buffer, Chunk, offset);
        if (n <= 0) break;
        // The request is never shortened, only what is kept: for a length of 5 MiB the second read
        // asks for 4 MiB and 1 MiB is taken. An early end or an error leaves the result shorter
        // than `length`.
        size_t take = std::min(static_cast<size_t>(n), length - data.size());
        data.insert(data.end(), static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + take);
        offset += n;
    }
    free(buffer);
    close(fd);
    return data;
}

}  // namespace tarnwick::test

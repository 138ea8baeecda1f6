// Running system tools from tests, with argument vectors and no shell.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::test {

struct CommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

CommandResult Run(const std::vector<std::string>& argv, const std::string& input = {});
// Runs and fails the current test when the command does not exit 0.
std::string RunOrFail(const std::vector<std::string>& argv, const std::string& input = {});
bool HaveTool(const std::string& name);
bool IsRoot();

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// `sleep` in another process whose current folder is `folder`, as a shell
// left in a stick's folder: it keeps the file system busy until it is
// ended (at destruction).
class ProgramInFolder {
public:
    explicit ProgramInFolder(const std::string& folder);
    ~ProgramInFolder();
    ProgramInFolder(const ProgramInFolder&) = delete;
    ProgramInFolder& operator=(const ProgramInFolder&) = delete;
    int Pid() const { return pid_; }
    // Waits (up to 10 s) until it stands in the folder.
    bool Ready() const;

private:
    std::string folder_;
    int pid_ = -1;
};

// A whole file as it stands (empty when it cannot be read).
std::string ReadTextFile(const std::string& path);

// Reads a whole file or device past the page cache (O_DIRECT where it can).
std::vector<unsigned char> ReadAllDirect(const std::string& path, size_t length);

}  // namespace tarnwick::test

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

// A whole file as it stands (empty when it cannot be read).
std::string ReadTextFile(const std::string& path);

// Reads a whole file or device past the page cache (O_DIRECT where it can).
std::vector<unsigned char> ReadAllDirect(const std::string& path, size_t length);

}  // namespace tarnwick::test

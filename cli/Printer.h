// All output of tarnwick-cli goes through one printer: log lines on
// standard error, the progress block on standard output. On a terminal the
// block is redrawn in place, and a log line printed while it is shown
// clears it first and draws it again below, so that neither tears the
// other. Any thread may call it. With JSON output standard output carries
// only JSON lines: every text goes to standard error and no block is drawn.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::cli {

class Printer {
public:
    Printer(int outFd, int errFd);

    // Standard output is a terminal: the block is redrawn in place.
    bool Live() const { return outLive_; }

    // From now on standard output carries JsonLine's lines alone.
    void JsonOutput();
    // One line (without its line end) on standard output, in one write.
    void JsonLine(const std::string& line);

    // One log line (without its line end) on standard error.
    void LogLine(const std::string& line);
    // Text on standard output / standard error, above the block.
    void Out(const std::string& text);
    void Err(const std::string& text);
    // Replaces the block (on a terminal only; elsewhere nothing is drawn).
    void ShowBlock(std::vector<std::string> lines);
    // Takes the block away for good.
    void EndBlock();

private:
    void WriteAll(int fd, const std::string& text);
    void EraseLocked();
    void DrawLocked();
    std::string Fit(const std::string& line) const;

    std::mutex mutex_;
    int out_;
    int err_;
    bool outLive_;
    bool errLive_;  // standard error is a terminal too: log lines pass the block
    bool json_ = false;
    std::vector<std::string> block_;
    size_t drawn_ = 0;  // lines of the block on the screen now
};

}  // namespace tarnwick::cli

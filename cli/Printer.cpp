/*
 * Keeps a block of lines at the bottom of a terminal while other text passes above it. The cursor
 * rests on the line below the block, and drawn_ says how many lines to go up to erase it; 0 means
 * that none stands. The public methods that write take the mutex, and the ones named Locked expect
 * it held.
 */
#include "cli/Printer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/Descriptor.h"

namespace tarnwick::cli {

// errLive_ is computed from outLive_, which the class declares first and so initialises first.
Printer::Printer(int outFd, int errFd)
    : out_(outFd), err_(errFd), outLive_(::isatty(outFd) == 1), errLive_(outLive_ && ::isatty(errFd) == 1) {}

void Printer::WriteAll(int fd, const std::string& text) {
    // A closed pipe or terminal: the output is lost, the run goes on.
    platform::WriteAll(fd, text);
}

// A line of the block must not wrap, or the redraw would miss lines.
std::string Printer::Fit(const std::string& line) const {
    struct winsize size {};
    size_t columns = 80;
    if (::ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    if (columns > 1) --columns;
    size_t characters = 0;
    for (size_t at = 0; at < line.size(); ++at) {
        // UTF-8 continuation bytes are not counted, so the cut falls at the start of a character:
        // at 80 columns, one kept spare, the 80th character and what follows go.
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) continue;  // inside a character
        if (++characters > columns) return line.substr(0, at);
    }
    return line;
}

void Printer::EraseLocked() {
    if (drawn_ == 0) return;
    WriteAll(out_, "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J");
    drawn_ = 0;
}

void Printer::DrawLocked() {
    std::string text;
    for (const auto& line : block_) text += Fit(line) + "\n";
    WriteAll(out_, text);
    drawn_ = block_.size();
}

void Printer::LogLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errLive_ && drawn_ > 0) {
        EraseLocked();
        WriteAll(err_, line + "\n");
        DrawLocked();
    } else {
        WriteAll(err_, line + "\n");
    }
}

// To be called before a block is drawn: drawn_ is left as it is, and EndBlock would still write
// its erase sequence to standard output.
void Printer::JsonOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    json_ = true;
    outLive_ = false;
    errLive_ = false;
}

void Printer::JsonLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteAll(out_, line + "\n");
}

void Printer::Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        WriteAll(err_, text);
        return;
    }
    // Asked first, as EraseLocked sets drawn_ to 0.
    const bool redraw = drawn_ > 0;
    EraseLocked();
    WriteAll(out_, text);
    if (redraw) DrawLocked();
}

void Printer::Err(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool redraw = errLive_ && drawn_ > 0;
    if (redraw) EraseLocked();
    WriteAll(err_, text);
    if (redraw) DrawLocked();
}

void Printer::ShowBlock(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!outLive_) return;
    // Up, clear and the new block in one write, so that it never flickers.
    std::string text = drawn_ > 0 ? "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J" : std::string();
    block_ = std::move(lines);
    for (const auto& line : block_) text += Fit(line) + "\n";
    WriteAll(out_, text);
    drawn_ = block_.size();
}

void Printer::EndBlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseLocked();
    block_.clear();
}

}  // namespace tarnwick::cli

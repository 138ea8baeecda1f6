#include "cli/StationRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/Descriptor.h"
#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/FolderSync.h"

namespace tarnwick::cli {

namespace {

constexpr size_t ResultField = 7;
constexpr size_t RateField = 9;
constexpr size_t FieldCount = RecordColumns;
// The column counts of the headers a record may have: before the port,
// slot and identity; before the health; now.
constexpr size_t HeaderColumns[] = {12, 15, FieldCount};

bool ReadWhole(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

void NoteRate(std::vector<double>& rates, const std::string& text) {
    char* end = nullptr;
    const double rate = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(rate > 0) || rate > 1e9) return;
    rates.push_back(rate);
    if (rates.size() > RecentRateCount) rates.erase(rates.begin());
}

bool ParseSize(const std::string& text, uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::string CsvField(const std::string& text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string CsvLine(const RecordLine& line, size_t columns) {
    const std::string fields[FieldCount] = {line.time,   line.serial, line.vendor,
                                            line.model,  std::to_string(line.size),
                                            line.image,  std::to_string(line.imageSize),
                                            line.result, line.status, line.rate, line.md5, line.sha1,
                                            line.port,   line.slot,   line.imageSha256,
                                            line.readRate, line.linkSpeed, line.capacity, line.slow};
    std::string out = CsvField(fields[0]);
    for (size_t i = 1; i < std::min(columns, FieldCount); ++i) out += "," + CsvField(fields[i]);
    return out;
}

namespace {

// Reads `text` as CSV; `complete`: the length up to and including the last
// line end that is not inside quotes.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text, size_t& complete) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    bool fieldStart = true;  // nothing of the current field was read
    bool any = false;        // something of the current record was read
    complete = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
            fieldStart = any = true;
        } else if (c == '\n') {
            if (!field.empty() && field.back() == '\r') field.pop_back();
            fields.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(fields));
            fields.clear();
            fieldStart = true;
            any = false;
            complete = i + 1;
        } else {
            // A quote opens quoting only at the start of a field; elsewhere
            // it is a character of the field.
            if (c == '"' && fieldStart)
                quoted = true;
            else
                field += c;
            fieldStart = false;
            any = true;
        }
    }
    if (any) {
        fields.push_back(std::move(field));
        records.push_back(std::move(fields));
    }
    return records;
}

}  // namespace

std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    size_t complete = 0;
    return ReadCsv(text, complete);
}

std::string SetAsideCutLine(int fd, const std::string& path, std::string& text) {
    size_t complete = 0;
    ReadCsv(text, complete);
    if (complete == text.size()) return {};
    const std::string partial = path + ".partial";
    const std::string shown = Printable(partial);
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return "Cannot set aside the cut last line in " + shown + ": " + std::strerror(errno) + ".";
    struct stat info {};
    const bool fresh = ::fstat(out, &info) == 0 && info.st_size == 0;
    // Kept first, cut off after: a crash in between leaves it in both.
    const bool kept = platform::WriteAll(out, text.substr(complete) + "\n") && ::fdatasync(out) == 0;
    const int error = errno;
    ::close(out);
    if (!kept) return "Cannot set aside the cut last line in " + shown + ": " + std::strerror(error) + ".";
    if (fresh) platform::SyncFolderOf(partial);
    if (::ftruncate(fd, static_cast<off_t>(complete)) != 0 || ::fdatasync(fd) != 0)
        return "Cannot cut the last line off " + Printable(path) + ": " + std::strerror(errno) + ".";
    LogWrite(LogNormal, "Warning: the last line of %s was cut short (%zu bytes, as a power cut leaves it): set aside "
             "in %s.", Printable(path).c_str(), text.size() - complete, shown.c_str());
    text.resize(complete);
    return {};
}

std::string RecordTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out = text;
    if (out.size() >= 5) out.insert(out.size() - 2, ":");  // +0100 -> +01:00
    return out;
}

StationRecord::~StationRecord() {
    if (fd_ >= 0) ::close(fd_);
}

std::string StationRecord::Open(const std::string& path) {
    const std::string shown = Printable(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return "Cannot open the record " + shown + ": " + std::strerror(errno) + ".";
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !ReadWhole(fd, text)) {
        const int error = errno;
        ::close(fd);
        return "Cannot read the record " + shown + ": " + (error ? std::strerror(error) : "not a regular file") + ".";
    }
    const auto records = ParseCsv(text);
    if (records.empty()) {
        if (!platform::WriteAll(fd, std::string(RecordHeader) + "\n") || ::fdatasync(fd) != 0) {
            const int error = errno;
            ::close(fd);
            return "Cannot write the record " + shown + ": " + std::strerror(error) + ".";
        }
        // A new file's name must survive a power cut as well as its lines.
        platform::SyncFolderOf(path);
    } else {
        const auto& header = records.front();
        const std::vector<std::string> names = ParseCsv(RecordHeader).front();
        bool known = false;
        for (size_t columns : HeaderColumns)
            if (header == std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(columns))) {
                known = true;
                columns_ = columns;
            }
        if (!known) {
            ::close(fd);
            return shown + " is not a station record (its first line is not \"" + RecordHeader + "\"): nothing written.";
        }
        // A last line cut short by a power cut, in a quoted field or not, is
        // set aside: what is appended next starts a record of its own. Only
        // the header has a line end written after it.
        if (text.find('\n') == std::string::npos) {
            if (!platform::WriteAll(fd, "\n")) {
                const int error = errno;
                ::close(fd);
                return "Cannot write the record " + shown + ": " + std::strerror(error) + ".";
            }
        } else if (std::string problem = SetAsideCutLine(fd, path, text); !problem.empty()) {
            ::close(fd);
            return problem;
        }
        const auto lines = ParseCsv(text);
        for (size_t i = 1; i < lines.size(); ++i) {
            const auto& fields = lines[i];
            uint64_t imageSize = 0;
            if (fields.size() != lines.front().size() || fields[ResultField] != "Done" || fields[1].empty() ||
                !ParseSize(fields[6], imageSize))
                continue;
            done_.emplace(fields[1], fields[5], imageSize);
            NoteRate(rates_, fields[RateField]);
        }
    }
    fd_ = fd;
    return {};
}

bool StationRecord::AlreadyWritten(const std::string& serial, const std::string& image, uint64_t imageSize) const {
    return !serial.empty() && done_.count({serial, image, imageSize}) > 0;
}

bool StationRecord::Append(const RecordLine& line) {
    if (line.result == "Done" && !line.serial.empty()) done_.emplace(line.serial, line.image, line.imageSize);
    if (line.result == "Done") NoteRate(rates_, line.rate);
    if (fd_ < 0) return true;
    return platform::WriteAll(fd_, CsvLine(line, columns_) + "\n") && ::fdatasync(fd_) == 0;
}

}  // namespace tarnwick::cli

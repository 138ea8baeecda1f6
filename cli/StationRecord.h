// The station's record: one CSV line per drive that ended, appended and
// flushed to the medium as the drive ends, so that a power cut loses no line
// already told; and which serials already hold a copy of which image.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tarnwick::cli {

// The record's first line.
inline constexpr const char* RecordHeader =
    "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1,port,slot,image SHA-256,"
    "read MB/sec,USB Mbit/s,capacity,slow";
// The first line of a record made before the sticks' health was kept: such
// a record goes on with its own fifteen columns.
inline constexpr const char* RecordHeaderWithoutHealth =
    "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1,port,slot,image SHA-256";
// The first line of a record made before the port, slot and image identity
// were kept: such a record goes on with its own columns.
inline constexpr const char* ShortRecordHeader =
    "time,serial,vendor,model,size,image,image size,result,status,MB/sec,MD5,SHA-1";

struct RecordLine {
    std::string time;    // local time, ISO 8601 with the UTC offset
    std::string serial;  // empty when the drive has none
    std::string vendor;
    std::string model;
    uint64_t size = 0;   // the drive's, bytes
    std::string image;   // the image file's absolute path
    uint64_t imageSize = 0;  // bytes of image data
    std::string result;  // "Done", "Failed", "Aborted", "Skipped"
    std::string status;  // the drive's status text
    std::string rate;    // MB/sec of the write ("12.3"), empty when not done
    std::string md5;     // of what verification read back; empty without one
    std::string sha1;
    std::string port;    // the USB port path ("2-1.4.2"), empty when none
    std::string slot;    // the port's label in the slot file, empty when none
    std::string imageSha256;  // the image's identity, empty when not taken
    // The stick's health: what the drive showed of itself.
    std::string readRate;   // MB/sec of the read back ("30.1"), empty without one
    std::string linkSpeed;  // the USB link's Mbit/s (1.5, 12, 480, 5000, 10000), empty when unknown
    std::string capacity;   // the capacity check: "genuine", "fake", "failed"; empty when it did not run
    std::string slow;       // "yes" when the write was slower than the station's threshold, "no", or empty
};

// How many of the station's last sticks its slow threshold is taken from.
inline constexpr size_t RecentRateCount = 20;

// One CSV field: quoted when it holds a comma, a quote, a line end or
// leading or trailing blanks; quotes inside doubled.
std::string CsvField(const std::string& text);
// The fields of a line, without its line end; only the first `columns`,
// for a record of an older header.
inline constexpr size_t RecordColumns = 19;
std::string CsvLine(const RecordLine& line, size_t columns = RecordColumns);
// Every record of a CSV text (quoted fields may span lines; a quote opens
// quoting only at the start of a field). A last line cut short by a power
// cut comes back as it stands.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);
// A file of CSV lines appended to, `text` read from its `fd`: a last line
// cut short (inside a quoted field, or without its line end) is kept in
// `path`.partial, cut off the file and off `text`, and told in the log, so
// that a line appended next is read as a record of its own. Empty when done
// or nothing was cut, else why not (the file is left as it was).
std::string SetAsideCutLine(int fd, const std::string& path, std::string& text);

// "2026-12-31T09:05:12+01:00", local time.
std::string RecordTime();

class StationRecord {
public:
    ~StationRecord();

    // Opens `path` for appending, creating it with its header line; the Done
    // lines already in it are taken in. Empty when it is usable, else why not.
    std::string Open(const std::string& path);
    bool HasFile() const { return fd_ >= 0; }

    // Whether `serial` holds a Done copy of this image, from the file or from
    // this station's own lines.
    bool AlreadyWritten(const std::string& serial, const std::string& image, uint64_t imageSize) const;

    // Notes the line and, with a file, appends it in one write and flushes
    // it (fdatasync). False with errno when the file could not take it.
    bool Append(const RecordLine& line);

    // The write rates (MB/sec) of the last Done lines, of the file and of
    // this station, oldest first: at most RecentRateCount.
    const std::vector<double>& RecentRates() const { return rates_; }

private:
    int fd_ = -1;
    size_t columns_ = RecordColumns;  // the file's header's (an older one has fewer)
    std::vector<double> rates_;
    std::set<std::tuple<std::string, std::string, uint64_t>> done_;
};

}  // namespace tarnwick::cli

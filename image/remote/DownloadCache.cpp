/*
 * Keeps whole downloads in the cache folder and finds them again by address. A copy is a pair: the
 * data file that CachedFileFor names and a .facts text beside it; without matching facts it counts
 * as none. CacheTee writes bytes to a temporary file as its caller reads, then at the stream's end
 * puts the file and its new facts in place and trims the folder. FindCachedCopy checks the facts
 * against the file and renews the facts file's time, which Trim takes as the last use.
 * DownloadIntoCache reads a tee to its end.
 */
#include "image/remote/DownloadCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/Text.h"
#include "image/BlockMap.h"
#include "log/Log.h"

namespace tarnwick::remote {

namespace {

// What the cache knows of a copy, beside it: "key value" lines.
std::string FactsPath(const std::string& copy) { return copy + ".facts"; }

// FindCachedCopy reads these lines back by key, splitting at the first space, so the two must
// change together. A size of 1048576 becomes "size 1048576"; an empty digest leaves nothing after
// its space and reads back as empty.
std::string FactsText(const std::string& url, const CachedCopy& copy) {
    auto line = [](const char* key, const std::string& value) {
        // A value is one line: a header cannot add one.
        std::string clean = value;
        clean.erase(std::remove_if(clean.begin(), clean.end(), [](char c) { return c == '\n' || c == '\r'; }),
                    clean.end());
        return std::string(key) + " " + clean + "\n";
    };
    return line("url", url) + line("etag", copy.validators.etag) + line("last-modified", copy.validators.lastModified) +
           line("size", std::to_string(copy.size)) + line("sha256", copy.sha256);
}

// Removes the copies used longest ago until the cache holds at most
// CacheLimit bytes.
void Trim(const std::string& folder) {
    struct Entry {
        std::filesystem::file_time_type used;
        uint64_t size;
        std::string copy;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    std::error_code failed;
    const auto now = std::filesystem::file_time_type::clock::now();
    // With an error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& item : std::filesystem::directory_iterator(folder, failed)) {
        const std::string name = item.path().string();
        // A copy left half-written by a run that did not end (a day is
        // longer than any download still going).
        std::error_code gone;
        // A younger part file may still be growing; it falls through to the suffix test, which
        // passes over it, so it does not count towards the total.
        if (name.find(".part-") != std::string::npos &&
            now - std::filesystem::last_write_time(name, gone) > std::chrono::hours(24) && !gone) {
            ::unlink(name.c_str());
            continue;
        }
        // Copies are found through their facts files, whose time is the last use. The length test
        // keeps size() - 6 from wrapping around on a short name.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".facts") != 0) continue;
        const std::string copy = name.substr(0, name.size() - 6);
        std::error_code missing;
        const uint64_t size = std::filesystem::file_size(copy, missing);
        if (missing) continue;
        entries.push_back({std::filesystem::last_write_time(name, missing), size, copy});
        total += size;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const Entry& entry : entries) {
        // With copies of 7, 6 and 5 GiB, oldest first, the total of 18 is over the limit of 16;
        // removing the first leaves 11 and the loop stops.
        if (total <= CacheLimit) break;
        LogWrite(LogDebug, "Download cache: %s removed (used longest ago).", Printable(entry.copy).c_str());
        ::unlink(FactsPath(entry.copy).c_str());
        ::unlink(entry.copy.c_str());
        total -= entry.size;
    }
}

}  // namespace

// Missing facts, another address, no size line, no validators or a file of another length all give
// nullopt, just as if nothing had been kept.
std::optional<CachedCopy> FindCachedCopy(const std::string& url) {
    const std::string path = CachedFileFor(url);
    if (path.empty()) return std::nullopt;
    std::string text;
    {
        const platform::UniqueFd fd(::open(FactsPath(path).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::nullopt;
        char buffer[4096];
        // Reading stops once 64 KiB are held, so a damaged facts file cannot fill the memory.
        for (ssize_t got; text.size() < 65536 && (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
    }
    CachedCopy copy;
    copy.path = path;
    std::string savedUrl;
    // Tells a recorded size of 0 from a missing size line, since copy.size is 0 in both cases.
    bool sized = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only the first space separates, so a value may hold spaces itself, as a Last-Modified
        // date does.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "url") savedUrl = value;
        if (key == "etag") copy.validators.etag = value;
        if (key == "last-modified") copy.validators.lastModified = value;
        if (key == "sha256") copy.sha256 = value;
        if (key == "size") {
            copy.size = std::strtoull(value.c_str(), nullptr, 10);
            sized = true;
        }
    }
    struct stat info {};
    // Only a whole copy of this very address, with something to ask the
    // server about, is one.
    if (savedUrl != url || !sized || copy.validators.Empty() || ::stat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != copy.size)
        return std::nullopt;
    ::utimensat(AT_FDCWD, FactsPath(path).c_str(), nullptr, 0);  // used now
    return copy;
}

// The address and validators are copied here, so Read and Keep do not need the Download reference
// again. Each early return leaves fd_ empty, and the tee then passes bytes through without keeping
// them.
CacheTee::CacheTee(std::unique_ptr<ByteStream> inner, const Download& download, const Sha256Stream* digest)
    : inner_(std::move(inner)), url_(download.Url()), validators_(download.Answered()), digest_(digest) {
    const std::optional<uint64_t> size = download.Size();
    // A file the cache cannot hold, or one the next run could not ask the
    // server about, is not kept.
    if ((size && *size > CacheLimit) || validators_.Empty()) return;
    const std::string copy = CachedFileFor(url_);
    if (copy.empty()) return;
    temporary_ = copy + ".part-XXXXXX";
    // mkstemp replaces the X's in temporary_ itself, giving the name that Keep renames. The file
    // lies in the same folder as the copy, so the rename stays within one file system.
    fd_.Reset(::mkstemp(temporary_.data()));
    if (!fd_) temporary_.clear();
}

CacheTee::~CacheTee() { Drop(); }

// An open descriptor means an unfinished temporary file. Without one there is nothing to remove,
// so repeated calls do no harm.
void CacheTee::Drop() {
    if (!fd_) return;
    fd_.Reset();
    ::unlink(temporary_.c_str());
}

// Called at the stream's good end, when written_ is the whole length and the digest has taken
// every byte.
void CacheTee::Keep() {
    if (!fd_) return;
    const std::string copyPath = CachedFileFor(url_);
    CachedCopy copy;
    copy.validators = validators_;
    copy.size = written_;
    copy.sha256 = digest_ ? digest_->Sha256() : std::string();
    // A delayed write error may show only when the file is closed, so the result decides whether
    // the copy is kept.
    const bool closed = fd_.Close();
    // The old copy's facts go first: a copy is never named by facts of
    // another version.
    ::unlink(FactsPath(copyPath).c_str());
    if (!closed || ::rename(temporary_.c_str(), copyPath.c_str()) != 0 ||
        !WriteFileWhole(FactsPath(copyPath), FactsText(url_, copy))) {
        LogWrite(LogDebug, "Download cache: %s not kept (%s).", Printable(url_).c_str(), std::strerror(errno));
        ::unlink(temporary_.c_str());
        return;
    }
    LogWrite(LogDebug, "Download cache: %s kept as %s.", Printable(url_).c_str(), Printable(copyPath).c_str());
    Trim(DownloadCacheFolder());
}

// The caller gets the inner stream's result unchanged, whether or not the bytes could be kept. A
// failure from below drops the temporary file, so a broken transfer never becomes a copy.
StreamRead CacheTee::Read(uint8_t* buffer, size_t length) {
    StreamRead read = inner_->Read(buffer, length);
    if (read.failure != StreamFailure::None) {
        Drop();
        return read;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
    // fd_ skips it.
    for (size_t done = 0; fd_ && done < read.bytes;) {
        const ssize_t put = ::write(fd_.Get(), buffer + done, read.bytes - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            LogWrite(LogDebug, "Download cache: %s not kept (%s).", Printable(url_).c_str(),
                     std::strerror(put < 0 ? errno : ENOSPC));
            Drop();
            break;
        }
        done += static_cast<size_t>(put);
        written_ += static_cast<uint64_t>(put);
    }
    // The last read can bring bytes along with the end, so Keep comes after the write loop.
    if (read.end) Keep();
    return read;
}

bool DownloadIntoCache(std::unique_ptr<Download> download, const std::string& expected, CachedCopy& copy,
                       std::string& error) {
    const std::string url = download->Url();
    const Download& source = *download;
    // The tee reads from the digest stream, which reads from the download. Moving the owning
    // pointers does not move the objects, so source and digest stay valid for as long as tee owns
    // the chain.
    auto checked = std::make_unique<Sha256Stream>(std::move(download), expected, Printable(url));
    const Sha256Stream* digest = checked.get();
    CacheTee tee(std::move(checked), source, digest);
    std::vector<uint8_t> buffer(1 << 20);
    // The buffer's contents are not used here: reading is what makes the tee write the file, and
    // the read that reports the end also runs Keep.
    for (;;) {
        const StreamRead read = tee.Read(buffer.data(), buffer.size());
        if (read.failure != StreamFailure::None) {
            error = read.error;
            return false;
        }
        if (read.end) break;
    }
    if (std::optional<CachedCopy> kept = FindCachedCopy(url)) {
        copy = *kept;
        return true;
    }
    error = "Download failed: " + Printable(url) + ": it could not be kept in the download cache (" +
            Printable(DownloadCacheFolder()) + ").";
    return false;
}

}  // namespace tarnwick::remote

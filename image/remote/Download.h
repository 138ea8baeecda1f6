// Images from an http:// or https:// address, through libcurl: one transfer
// read once from its start as a byte stream (the decoders read it as they
// read a file), resumed with a Range request where the connection breaks;
// small files beside it (a block map, SHA256SUMS) fetched whole; a file
// that must be read from its end (a zip) downloaded into the cache first.
//
// Certificates are the system's (CURL_CA_BUNDLE names another bundle),
// proxies come from the usual environment (http_proxy, https_proxy,
// no_proxy), redirects are followed up to 10, a connection must be made in
// 30 s, and a transfer that brings no byte for 60 s has stalled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/ByteStream.h"

namespace tarnwick::remote {

// How many times a broken transfer is resumed before it fails.
constexpr int ResumeTries = 5;

// What tells one version of a file on the server from another.
struct Validators {
    std::string etag;
    std::string lastModified;
    bool Empty() const { return etag.empty() && lastModified.empty(); }
};

// How a download goes, for the drives' progress lines: shared with them,
// so that it outlives the transfer. Safe from any thread.
class TransferMeter {
public:
    // "downloading 41.2% at 3.1 MB/sec" (no percentage without a size) while
    // the download is what the drives wait for, else empty.
    std::string Note() const;
    void Received(uint64_t total);       // bytes of the file so far
    void Starved();                      // the reader found nothing to read
    void SetSize(std::optional<uint64_t> size);

private:
    mutable std::mutex mutex_;
    std::optional<uint64_t> size_;
    uint64_t received_ = 0;
    std::chrono::steady_clock::time_point starved_{};
    mutable std::chrono::steady_clock::time_point sampled_{};
    mutable uint64_t sampledBytes_ = 0;
    mutable double rate_ = 0;  // bytes per second over the last sample
};

class Download final : public ByteStream {
public:
    // Starts the transfer and waits for the server's answer. Null with
    // `error` ("Download failed: URL: 404 Not Found.") when the answer is
    // not the file, or no answer comes. With `ifChanged`, the request is
    // conditional: a 304 answer is NotModified, with no byte to read.
    static std::unique_ptr<Download> Open(const std::string& url, std::string& error,
                                          const Validators* ifChanged = nullptr);
    bool NotModified() const { return notModified_; }
    // What the first answer said of the file.
    const Validators& Answered() const { return validators_; }
    ~Download() override;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    StreamRead Read(uint8_t* buffer, size_t length) override;
    std::optional<uint64_t> Size() const override { return size_; }
    void Cancel() override;
    // The first `length` bytes (all of a shorter file), left to be read;
    // empty with `error` when the transfer fails before them.
    std::vector<uint8_t> Peek(size_t length, std::string& error);
    const std::string& Url() const { return url_; }
    std::shared_ptr<TransferMeter> Meter() const { return meter_; }

    struct Answer;  // one response's status line and headers

private:
    explicit Download(std::string url);
    void Transfer();
    enum class Outcome { Done, Broken, Refused };
    Outcome Perform(bool resume, std::string& reason);
    bool Accept(std::string& reason);  // the response to the current request
    bool AcceptRange(std::string& reason);  // a resumed one's range
    size_t Deliver(const char* data, size_t length);
    bool Stalled();
    void Fail(const std::string& reason);
    bool ResumeRefusal(std::string& why) const;

    friend size_t DownloadWrite(char*, size_t, size_t, void*);
    friend size_t DownloadHeader(char*, size_t, size_t, void*);
    friend int DownloadProgress(void*, int64_t, int64_t, int64_t, int64_t);

    std::string url_;
    std::optional<uint64_t> size_;
    // What the first answer said, for a resume to match.
    Validators validators_;
    bool acceptRanges_ = false;
    Validators ifChanged_;
    bool notModified_ = false;

    // The transfer thread's own.
    std::unique_ptr<Answer> answer_;
    bool accepted_ = false;   // the current response was looked at and taken
    bool resuming_ = false;
    uint64_t delivered_ = 0;  // bytes handed to the buffer, over every request
    // Where the file ends: the first answer's length, or a resumed one's
    // range; unknown while neither gave it.
    std::optional<uint64_t> end_;
    std::chrono::steady_clock::time_point lastData_;
    bool stalled_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> ring_;
    size_t head_ = 0;
    size_t held_ = 0;
    bool answered_ = false;  // the first response was taken
    bool finished_ = false;  // every byte is in the ring
    std::string failure_;    // the whole text, once failed
    bool cancel_ = false;

    std::shared_ptr<TransferMeter> meter_ = std::make_shared<TransferMeter>();
    std::thread thread_;
};

enum class Fetched { Found, Missing, Failed };
// A small file whole (at most 64 MiB): Missing for 404 and 410, Failed
// with `error` (the server's status, or libcurl's reason) otherwise.
Fetched FetchSmallFile(const std::string& url, std::string& body, std::string& error);

// Where downloads are kept: "downloads" in the cache folder
// (platform::CacheFolder, where spill files go too);
// made (0700) when missing. Empty when there is none or it cannot be made.
std::string DownloadCacheFolder();

// The file the cache keeps a download of `url` in; empty without a
// cache folder.
std::string CachedFileFor(const std::string& url);

// The last segment of the URL's path, decoded ("my image.img" for
// ".../my%20image.img"); and the URL of the file NAME beside it
// ("http://host/dir/NAME", NAME encoded, no query). Both empty for an
// address libcurl cannot read.
std::string UrlFileName(const std::string& url);

// Whether ~/.netrc's credentials go with this process's requests (off until
// asked for: the window as its user, the command line with --netrc).
void UseNetrc(bool wanted);
std::string UrlBeside(const std::string& url, const std::string& name);

// The SHA256SUMS beside `url`, read for its file name: the digest, empty
// when there is no such list or it does not name the file (said at level
// 1). `error` says why a list that may be there could not be fetched.
std::string PublishedSha256ForUrl(const std::string& url, std::string& error);

}  // namespace tarnwick::remote

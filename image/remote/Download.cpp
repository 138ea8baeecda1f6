/*
 * Streams a remote file over HTTP or HTTPS with libcurl, resuming after a broken connection, and
 * fetches small side files whole into memory. A Download's own thread runs Transfer, which calls
 * Perform once per request; libcurl's callbacks collect the headers, and Deliver has Accept judge
 * them before the first body bytes enter a ring buffer. Read and Peek serve the caller from that
 * ring. mutex_ guards the ring and the end, failure and cancel flags, and changed_ wakes whoever
 * waits on them. Open returns once the first answer is accepted or the download has failed. The
 * rest derives cache names and published checksums from an address.
 */
#include "image/remote/Download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "log/Log.h"
#include "platform/linux/CacheFile.h"

namespace tarnwick::remote {

namespace {

// 16 MiB held between the server and the reader. When it is full, Deliver blocks and the server is
// slowed down.
constexpr size_t RingBytes = 16u << 20;
constexpr long ConnectSeconds = 30;
constexpr long MaxRedirects = 10;
constexpr size_t SmallFileLimit = 64u << 20;

// No byte for this long and a transfer has stalled. TARNWICK_DOWNLOAD_STALL
// (seconds) shortens it for the tests of a stalling server.
std::chrono::seconds StallTime() {
    if (const char* text = std::getenv("TARNWICK_DOWNLOAD_STALL")) {
        // strtol stops at the first character that is not a digit, so "90s" gives 90. Text without
        // a leading number gives 0 and, like a value above 3600, falls through to the 60 seconds
        // below.
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0 && seconds <= 3600) return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(60);
}

void GlobalInit() {
    // Both Open and FetchSmallFile come through here, possibly on different threads; call_once
    // makes the second wait until the first has finished the set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// The phrase of a status HTTP/2 leaves out.
const char* StatusPhrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        // An empty phrase tells the callers to print the number alone: 418 becomes "418", while
        // 404 becomes "404 Not Found".
        default: return "";
    }
}

// Atomic because CommonOptions reads it on the thread of a running download while UseNetrc may set
// it from another.
std::atomic<bool> netrcWanted{false};

struct NetrcLogin {
    std::string login;
    std::string password;
};

// The login ~/.netrc gives for `host`: its first "machine" entry of that
// name, else its "default". Words stand apart by blanks, or in double
// quotes with \" \\ \n \r \t; a "macdef" runs to the next empty line.
std::optional<NetrcLogin> NetrcFor(const std::string& host) {
    std::string home;
    // An unset or empty HOME falls back to the home folder the user database gives for the
    // effective user.
    if (const char* variable = std::getenv("HOME"); variable && *variable) {
        home = variable;
    } else {
        passwd entry {};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) home = found->pw_dir;
    }
    if (home.empty()) return std::nullopt;
    std::ifstream file(home + "/.netrc", std::ios::binary);
    // A file that cannot be opened leaves gcount at 0, so the text becomes empty, no entry is
    // found and the request goes out without a login.
    std::string text(1u << 20, '\0');  // at most a MiB of it
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    size_t at = 0;
    auto blank = [&](size_t i) { return std::isspace(static_cast<unsigned char>(text[i])) != 0; };
    // Puts the next word in `word` and moves `at` behind it; false only at the end of the text. A
    // quoted word may be empty and still counts as a word.
    auto next = [&](std::string& word) {
        while (at < text.size() && blank(at)) ++at;
        if (at >= text.size()) return false;
        word.clear();
        if (text[at] != '"') {
            while (at < text.size() && !blank(at)) word += text[at++];
            return true;
        }
        for (++at; at < text.size() && text[at] != '"';) {
            char c = text[at++];
            if (c == '\\' && at < text.size()) {
                c = text[at++];
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            }
            word += c;
        }
        // Steps over the closing quote. When the quote is never closed, `at` ends one past the
        // text's size, which the >= test above takes as the end.
        ++at;
        return true;
    };
    // Which entry the words being read belong to. Other means a machine of another name: its login
    // is still read, so that its words are consumed, but finish drops it.
    enum class Entry { None, Named, Other, Default } entry = Entry::None;
    std::optional<NetrcLogin> named, fallback;
    NetrcLogin current;
    // Closes the entry read so far, keeping only the first of each kind. It must run before every
    // new entry and once after the loop, or the last entry in the file would be lost.
    auto finish = [&] {
        if (entry == Entry::Named && !named) named = current;
        if (entry == Entry::Default && !fallback) fallback = current;
        current = {};
    };
    for (std::string word, value; next(word);) {
        if (word == "machine") {
            finish();
            // Host names are compared without regard to case. A "machine" at the very end, with no
            // name after it, counts as Other.
            entry = next(value) && Lower(value) == Lower(host) ? Entry::Named : Entry::Other;
        } else if (word == "default") {
            finish();
            entry = Entry::Default;
        } else if (word == "login" || word == "password" || word == "account") {
            // The value of "account" is read and dropped; left in place, it would be taken for a
            // keyword on the next turn.
            if (!next(value)) break;
            if (word == "login") current.login = value;
            if (word == "password") current.password = value;
        } else if (word == "macdef") {
            // The body of a macro may hold words like "machine" or "login", so it is skipped as a
            // whole. Without an empty line after it, the rest of the file belongs to the macro.
            const size_t end = text.find("\n\n", at);
            at = end == std::string::npos ? text.size() : end;
        }
    }
    finish();
    // An entry for the host wins even when "default" stands before it in the file.
    return named ? named : fallback;
}

// The settings every request shares.
void CommonOptions(CURL* curl, const std::string& url, char* errors) {
    // libcurl copies the strings it is given, so the address, the login and the agent text need
    // not outlive this function. The error buffer is the exception: it is kept as a pointer and
    // must live as long as the handle.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Set apart from the line above because a redirect could otherwise lead to another protocol
    // than the two allowed for the address itself.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A server's credentials come from ~/.netrc, never from the address;
    // only where this process's user asked for them, and only for the
    // address's own scheme, host and port. They are given to libcurl as the
    // transfer's login, which it never sends on a redirect elsewhere: its
    // own reading of ~/.netrc would, to another port of the same host.
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    if (netrcWanted.load()) {
        char* host = nullptr;
        CURLU* parsed = curl_url();
        if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK)
            curl_url_get(parsed, CURLUPART_HOST, &host, 0);
        // The host is that of the address asked for, not of a redirect's target. An address that
        // does not parse leaves `host` null, and no login is set.
        if (const std::optional<NetrcLogin> login = host ? NetrcFor(host) : std::nullopt) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, login->login.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, login->password.c_str());
        }
        curl_free(host);
        curl_url_cleanup(parsed);
    }
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, ConnectSeconds);
    // Keeps libcurl from using signals for its timeouts; they act on the whole process, and
    // transfers here run on threads of their own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    const std::string agent = Format(ShortTextCapacity, "tarnwick/%d.%d.%d", ProgramVersion.major,
                                     ProgramVersion.minor, ProgramVersion.build);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    // As the curl tool does: a bundle of certificates named in the
    // environment replaces the system's.
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle)
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
}

// Prefers the detailed text libcurl left in the error buffer over the general one for the code.
// Trailing periods go because FailureText adds its own.
std::string CurlReason(CURLcode code, const char* errors) {
    std::string reason = errors && *errors ? errors : curl_easy_strerror(code);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) reason.pop_back();
    return reason;
}

std::string FailureText(const std::string& url, const std::string& reason) {
    return "Download failed: " + Printable(url) + ": " + reason + ".";
}

// A whole text that is one decimal number of bytes: digits only, no sign,
// no exponent, nothing around them.
std::optional<uint64_t> DecimalNumber(const std::string& text) {
    uint64_t number = 0;
    const char* end = text.data() + text.size();
    // from_chars takes neither blanks nor a sign here and reports overflow:
    // "18446744073709551616", one more than 64 bits hold, is refused, not wrapped. "12x" stops
    // before the end and is refused too.
    const auto [stop, failed] = std::from_chars(text.data(), end, number);
    if (text.empty() || failed != std::errc() || stop != end) return std::nullopt;
    return number;
}

// A Content-Length: one decimal number, or a list of the same one (as a
// proxy joins repeated fields).
std::optional<uint64_t> ContentLength(const std::string& value) {
    std::optional<uint64_t> length;
    // "5, 5" gives 5 and "5, 6" gives nothing. "5," gives nothing either, since the empty item
    // after the comma is no number.
    for (size_t begin = 0;;) {
        const size_t comma = value.find(',', begin);
        const std::optional<uint64_t> item = DecimalNumber(Trimmed(value.substr(begin, comma - begin)));
        if (!item || (length && *length != *item)) return std::nullopt;
        length = item;
        if (comma == std::string::npos) return length;
        begin = comma + 1;
    }
}

// A Content-Range of bytes: "bytes FIRST-LAST/LENGTH", the length "*" when
// the server does not know it.
struct ByteRange {
    uint64_t first = 0;
    // Inclusive: 1000-4999 is 4000 bytes.
    uint64_t last = 0;
    std::optional<uint64_t> length;
};

std::optional<ByteRange> ParseContentRange(const std::string& value) {
    if (Lower(value).rfind("bytes ", 0) != 0) return std::nullopt;
    const std::string range = Trimmed(value.substr(6));
    const size_t dash = range.find('-'), slash = range.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
    const std::optional<uint64_t> first = DecimalNumber(range.substr(0, dash));
    // "1000-4999/5000" has its dash at 4 and its slash at 9, so the last byte is the four
    // characters from 5: "4999".
    const std::optional<uint64_t> last = DecimalNumber(range.substr(dash + 1, slash - dash - 1));
    const std::string length = range.substr(slash + 1);
    if (!first || !last) return std::nullopt;
    ByteRange parsed{*first, *last, std::nullopt};
    if (length == "*") return parsed;
    parsed.length = DecimalNumber(length);
    if (!parsed.length) return std::nullopt;
    return parsed;
}

}  // namespace

void UseNetrc(bool wanted) { netrcWanted = wanted; }

// One response: the status line and the headers a resume must match. A
// redirect's response is followed by the next one, which starts afresh.
struct Download::Answer {
    long status = 0;
    std::string phrase;
    // Both validators are kept exactly as sent: they go back to the server in If-Range and are
    // compared character by character on a resume.
    std::string etag;
    std::string lastModified;
    bool acceptRanges = false;
    std::optional<std::string> contentRange;  // as sent
    std::optional<uint64_t> length;           // Content-Length
    std::string refusal;  // why a header makes the response one not to read

    // Uses the server's own phrase when it sent one, else the table's, else only the number.
    std::string StatusText() const {
        std::string phrase = this->phrase.empty() ? StatusPhrase(status) : this->phrase;
        return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
    }
};

// libcurl calls this once per header line, with text that does not end in a NUL. Returning
// anything but size * count makes it break off the transfer; Perform then finds the reason in
// `refusal`.
size_t DownloadHeader(char* data, size_t size, size_t count, void* self) {
    auto* download = static_cast<Download*>(self);
    const std::string line(data, size * count);
    Download::Answer& answer = *download->answer_;
    if (line.rfind("HTTP/", 0) == 0) {
        // Forgets the headers of the response before, so that a redirect's length or ETag is not
        // taken for the file's.
        answer = Download::Answer{};
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 404" has no second space
            // and leaves the phrase empty.
            answer.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
            const size_t phrase = line.find(' ', space + 1);
            if (phrase != std::string::npos) answer.phrase = Printable(Trimmed(line.substr(phrase + 1)));
        }
        return size * count;
    }
    const size_t colon = line.find(':');
    // The empty line that ends the headers comes here as well.
    if (colon == std::string::npos) return size * count;
    const std::string name = Lower(Trimmed(line.substr(0, colon)));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "etag") answer.etag = value;
    if (name == "last-modified") answer.lastModified = value;
    if (name == "accept-ranges") answer.acceptRanges = Lower(value) == "bytes";
    if (name == "content-length") {
        // A length that is not one number, or two that differ, leave the
        // body's end unknown: the response is not read.
        const std::optional<uint64_t> length = ContentLength(value);
        if (!length) {
            answer.refusal = "the server's Content-Length (" + Printable(value) + ") is not a number of bytes";
            return 0;
        }
        // ContentLength settles a list within one field; this settles the same field sent twice.
        // Equal values pass.
        if (answer.length && *answer.length != *length) {
            answer.refusal = "the server sent two Content-Lengths that differ (" + std::to_string(*answer.length) +
                             " and " + std::to_string(*length) + ")";
            return 0;
        }
        answer.length = length;
    }
    if (name == "content-range") answer.contentRange = value;
    return size * count;
}

size_t DownloadWrite(char* data, size_t size, size_t count, void* self) {
    return static_cast<Download*>(self)->Deliver(data, size * count);
}

// libcurl calls this about once a second even when no data moves, which is how a cancel, an abort
// or a stall is noticed while the server is silent. Returning 1 breaks off the transfer.
int DownloadProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<Download*>(self)->Stalled() ? 1 : 0;
}

Download::Download(std::string url) : url_(std::move(url)), answer_(std::make_unique<Answer>()), ring_(RingBytes) {}

// The thread works on this object's members, so it is joined before they go away. Setting the flag
// under the lock keeps a waiting thread from testing it just before the change and then missing
// the wake-up.
Download::~Download() {
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Only asks the transfer to stop and returns at once; the destructor does the waiting. Bytes
// already in the ring can still be read.
void Download::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancel_ = true;
    }
    changed_.notify_all();
}

std::unique_ptr<Download> Download::Open(const std::string& url, std::string& error, const Validators* ifChanged) {
    GlobalInit();
    std::unique_ptr<Download> download(new Download(url));
    // Must be set before the thread starts, since Perform reads it without the lock.
    if (ifChanged) download->ifChanged_ = *ifChanged;
    try {
        download->thread_ = std::thread([raw = download.get()] { raw->Transfer(); });
    } catch (const std::system_error& failure) {
        LogText(LogDebug, FormatSystemError(failure.code().value(), "Starting the download's thread"));
        const std::string why = std::strerror(failure.code().value());
        error = FailureText(url, "its thread could not be started (" + why + ")");
        return nullptr;
    }
    std::unique_lock lock(download->mutex_);
    // Blocks until Accept has taken the first answer or Fail has recorded a reason. Returning null
    // below destroys the Download, which also joins its thread.
    download->changed_.wait(lock, [&] { return download->answered_ || !download->failure_.empty(); });
    if (!download->failure_.empty()) {
        error = download->failure_;
        lock.unlock();
        return nullptr;
    }
    return download;
}

void Download::Fail(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason stays. After Deliver fails and returns 0, libcurl reports a write error
        // of its own, which must not hide the real cause.
        if (failure_.empty()) failure_ = FailureText(url_, reason);
    }
    changed_.notify_all();
}

// Runs on the transfer's thread, from libcurl's progress callback. The lock is released before
// Fail is called, because Fail takes the same lock.
bool Download::Stalled() {
    {
        std::lock_guard lock(mutex_);
        if (cancel_) return true;
    }
    // An abort of the run, even during its set-up, does not wait for a
    // server that trickles or never answers.
    if (runState.load() == RunState::Aborting) {
        Fail("the run was aborted");
        return true;
    }
    if (std::chrono::steady_clock::now() - lastData_ < StallTime()) return false;
    // Lets Perform tell a stall from another broken transfer, so that it can name the seconds
    // waited instead of libcurl's text about a callback.
    stalled_ = true;
    return true;
}

// Judges by what the first answer said. Passing it also means that at least one validator is set,
// which Perform relies on for If-Range.
bool Download::ResumeRefusal(std::string& why) const {
    if (!acceptRanges_) {
        why = "the server does not accept ranges (no Accept-Ranges: bytes), so the download cannot resume";
        return true;
    }
    if (validators_.Empty()) {
        why = "the server gave no ETag or Last-Modified to check a resumed download against";
        return true;
    }
    return false;
}

// Decides whether the response is the file wanted. Deliver calls it at the first body bytes,
// Perform when no body came. accepted_ is set at once, even for a refusal, so that one response is
// not judged twice.
bool Download::Accept(std::string& reason) {
    accepted_ = true;
    const Answer& answer = *answer_;
    if (!resuming_) {
        // 304 counts only when validators were sent with the request; otherwise it is refused like
        // any other status that is not 200.
        if (answer.status == 304 && !ifChanged_.Empty()) {
            notModified_ = true;
            // The cached copy's validators still hold, as the file has not changed.
            validators_ = ifChanged_;
        } else if (answer.status != 200) {
            reason = answer.StatusText();
            return false;
        } else {
            validators_ = {answer.etag, answer.lastModified};
        }
        acceptRanges_ = answer.acceptRanges;
        if (!notModified_) size_ = answer.length;
        // size_ keeps the length of the first answer; end_ may still be filled in by AcceptRange
        // when that answer gave none.
        end_ = size_;
        meter_->SetSize(size_);
        {
            std::lock_guard lock(mutex_);
            // Set last and under the lock, so that whoever Open wakes sees the fields above
            // complete.
            answered_ = true;
        }
        changed_.notify_all();
        return true;
    }
    // A resumed request must bring the rest of the same file.
    const bool sameFile = (validators_.etag.empty() || answer.etag == validators_.etag) &&
                          (validators_.lastModified.empty() || answer.lastModified == validators_.lastModified);
    if (answer.status == 200 || (answer.status == 206 && !sameFile)) {
        reason = sameFile ? "the server sent the file from its start again, not its rest: the download cannot resume"
                          : "the file on the server changed while it was downloaded (its ETag or Last-Modified "
                            "differs), so the download cannot resume";
        return false;
    }
    if (answer.status != 206) {
        // For example "416 Range Not Satisfiable when the download was resumed".
        reason = answer.StatusText() + " when the download was resumed";
        return false;
    }
    return AcceptRange(reason);
}

bool Download::AcceptRange(std::string& reason) {
    const Answer& answer = *answer_;
    if (!answer.contentRange) {
        reason = "the server's answer to the resumed download has no Content-Range";
        return false;
    }
    const std::string sent = "Content-Range (" + Printable(*answer.contentRange) + ")";
    const std::string said = "the server's " + sent;
    const std::optional<ByteRange> range = ParseContentRange(*answer.contentRange);
    if (!range) {
        reason = said + " is not a range of bytes";
        return false;
    }
    // The new bytes are appended straight behind the old ones, so any other offset would leave a
    // gap or repeat data.
    if (range->first != delivered_) {
        reason = "the server resumed the download at another offset than " + std::to_string(delivered_) + " (" +
                 sent + ")";
        return false;
    }
    if (range->first > range->last) {
        reason = said + " ends before it starts";
        return false;
    }
    // The rest runs to the file's end, of the length the first answer gave.
    const std::optional<uint64_t> length = range->length ? range->length : end_;
    if (!length) {
        reason = said + " does not give the file's length";
        return false;
    }
    // Testing for 0 first keeps the subtraction from wrapping round to the largest number.
    if (*length == 0 || range->last != *length - 1) {
        reason = said + " does not end at the file's end";
        return false;
    }
    if (end_ && *length != *end_) {
        reason = said + " gives the file another length than its first answer, " + std::to_string(*end_) + " bytes";
        return false;
    }
    if (answer.length && *answer.length != range->last - range->first + 1) {
        reason = "the server's Content-Length (" + std::to_string(*answer.length) + ") is not the size of its " +
                 sent;
        return false;
    }
    // When the first answer had no length, the end is known from here on, and Transfer can tell a
    // connection closed too early from a complete file.
    end_ = length;
    meter_->SetSize(end_);
    return true;
}

// Takes one piece of the body from libcurl. It returns the full length when all of it is in the
// ring, and 0 to break off the transfer, after a failure or a cancel.
size_t Download::Deliver(const char* data, size_t length) {
    if (!accepted_) {
        std::string reason;
        if (!Accept(reason)) {
            Fail(reason);
            return 0;
        }
    }
    // Never past the file's end, however the body was framed.
    if (end_ && length > *end_ - delivered_) {
        Fail("the server sent more than the file's " + std::to_string(*end_) + " bytes");
        return 0;
    }
    size_t done = 0;
    std::unique_lock lock(mutex_);
    while (done < length) {
        // With the ring full, this holds libcurl's thread until Read makes room or the download is
        // cancelled.
        changed_.wait(lock, [&] { return cancel_ || held_ < ring_.size(); });
        if (cancel_) return 0;
        const size_t tail = (head_ + held_) % ring_.size();
        // At most up to the ring's physical end; the next turn goes on at index 0. In a ring of 16
        // with head_ 10 and held_ 4, tail is 14: 5 new bytes go in as 2 and then 3.
        const size_t take = std::min({length - done, ring_.size() - held_, ring_.size() - tail});
        std::memcpy(ring_.data() + tail, data + done, take);
        held_ += take;
        done += take;
        changed_.notify_all();
    }
    // Counts the bytes put into the ring, whether read yet or not. A resume asks for the file from
    // this offset.
    delivered_ += length;
    meter_->Received(delivered_);
    // The wait for room is the drives', not the server's.
    lastData_ = std::chrono::steady_clock::now();
    return length;
}

// Makes one request on a fresh handle. Refused is final and Broken may be resumed. Done says only
// that libcurl saw no error; Transfer still checks that the file is complete.
Download::Outcome Download::Perform(bool resume, std::string& reason) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        reason = "libcurl could not start";
        return Outcome::Refused;
    }
    char errors[CURL_ERROR_SIZE] = {};
    CommonOptions(curl, url_, errors);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DownloadWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, DownloadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, DownloadProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_slist* headers = nullptr;
    // These belong to a single request and start afresh. delivered_, end_ and validators_ carry
    // over to the next one.
    resuming_ = resume;
    accepted_ = false;
    stalled_ = false;
    *answer_ = Answer{};
    lastData_ = std::chrono::steady_clock::now();
    if (resume) {
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(delivered_));
        // A changed file is sent whole instead of a wrong rest.
        const Validators& was = validators_;
        // The ETag goes first; Last-Modified serves only when there is none.
        headers = curl_slist_append(headers, ("If-Range: " + (was.etag.empty() ? was.lastModified : was.etag)).c_str());
    } else {
        // A copy the cache keeps is fetched again only when it changed.
        if (!ifChanged_.etag.empty())
            headers = curl_slist_append(headers, ("If-None-Match: " + ifChanged_.etag).c_str());
        if (!ifChanged_.lastModified.empty())
            headers = curl_slist_append(headers, ("If-Modified-Since: " + ifChanged_.lastModified).c_str());
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode result = curl_easy_perform(curl);
    // libcurl does not copy the header list, so the handle that uses it goes first.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Looked at before the result, because a refused header shows up there only as a general write
    // error.
    if (!answer_->refusal.empty()) {
        reason = answer_->refusal;
        return Outcome::Refused;
    }
    // A response whose body never reached the buffer: one without a body
    // (a 404 with none, an empty file), or one libcurl refused itself (a
    // whole file where a range was asked for).
    if (!accepted_ && answer_->status >= 200 && (result == CURLE_OK || result == CURLE_RANGE_ERROR ||
                                                 answer_->status != 200))
        if (!Accept(reason)) return Outcome::Refused;
    if (result == CURLE_OK) return Outcome::Done;
    reason = stalled_ ? Format(ShortTextCapacity, "no data came for %lld seconds",
                               static_cast<long long>(StallTime().count()))
                      : CurlReason(result, errors);
    return Outcome::Broken;
}

// The thread's whole life: one first request, then resumes until the file is complete, the
// download is cancelled or a reason to give up is recorded.
void Download::Transfer() {
    int failedTries = 0;
    for (bool resume = false;; resume = true) {
        std::string reason;
        const Outcome outcome = Perform(resume, reason);
        {
            std::lock_guard lock(mutex_);
            // A callback may already have recorded the failure or seen the cancel; the request's
            // result then adds nothing.
            if (cancel_ || !failure_.empty()) return;
        }
        if (outcome == Outcome::Refused) {
            Fail(reason);  // the server's answer was not the file
            return;
        }
        // Complete when the server said the file is unchanged, when the length is unknown and the
        // response ended without error, or when all the bytes are in the ring. 3000 of 5000 bytes
        // counts as a broken connection.
        if (outcome == Outcome::Done && (notModified_ || !end_ || delivered_ >= *end_)) {
            {
                std::lock_guard lock(mutex_);
                finished_ = true;
            }
            changed_.notify_all();
            return;
        }
        if (outcome == Outcome::Done) reason = "the connection closed after " + std::to_string(delivered_) + " bytes";
        // The server never answered the first request: nothing to resume.
        bool answered = false;
        {
            std::lock_guard lock(mutex_);
            answered = answered_;
        }
        if (!answered) {
            Fail(reason);
            return;
        }
        std::string why;
        if (ResumeRefusal(why)) {
            Fail(reason + " after " + std::to_string(delivered_) + " bytes, and " + why);
            return;
        }
        // Counts over the whole download: a resume that brings more data does not set it back.
        if (++failedTries > ResumeTries) {
            Fail(reason + Format(ShortTextCapacity, " (%d tries to resume failed)", ResumeTries));
            return;
        }
        const int pause = 1 << (failedTries - 1);  // 1, 2, 4, 8, 16 s
        LogWrite(LogNormal, "Download of %s broke after %llu bytes (%s): resuming in %d s (try %d of %d).",
                 Printable(url_).c_str(), static_cast<unsigned long long>(delivered_), reason.c_str(), pause,
                 failedTries, ResumeTries);
        std::unique_lock lock(mutex_);
        // Waits out the pause but ends at once on a cancel.
        if (changed_.wait_for(lock, std::chrono::seconds(pause), [&] { return cancel_; })) return;
    }
}

// Gives what the ring holds, up to `length`, and waits only while it is empty. An end or a failure
// is reported only once the ring is drained, so bytes that came before a break still reach the
// reader.
StreamRead Download::Read(uint8_t* buffer, size_t length) {
    StreamRead result;
    std::unique_lock lock(mutex_);
    // Noted for Note, which shows the download's rate only while the reader has lately had to
    // wait.
    if (held_ == 0 && !finished_) meter_->Starved();
    // An abort of the run does not wait for a server that is slow to send.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [&] { return held_ > 0 || finished_ || !failure_.empty() || cancel_; })) {
        if (runState.load() == RunState::Aborting) {
            result.failure = StreamFailure::Download;
            result.error = FailureText(url_, "the run was aborted");
            return result;
        }
    }
    if (held_ == 0) {
        result.end = finished_;
        if (!finished_) {
            result.failure = StreamFailure::Download;
            // With no failure recorded and no end reached, only a cancel can have ended the wait.
            result.error = failure_.empty() ? FailureText(url_, "cancelled") : failure_;
        }
        return result;
    }
    while (result.bytes < length && held_ > 0) {
        // Copies up to the ring's physical end, so data that wraps round takes two turns.
        const size_t take = std::min({length - result.bytes, held_, ring_.size() - head_});
        std::memcpy(buffer + result.bytes, ring_.data() + head_, take);
        head_ = (head_ + take) % ring_.size();
        held_ -= take;
        result.bytes += take;
    }
    lock.unlock();
    // Wakes Deliver, which may be waiting for room.
    changed_.notify_all();
    return result;
}

std::vector<uint8_t> Download::Peek(size_t length, std::string& error) {
    std::unique_lock lock(mutex_);
    // The ring can never hold more than its size, so waiting for more would not end on a file
    // larger than that.
    length = std::min(length, ring_.size());
    changed_.wait(lock, [&] { return held_ >= length || finished_ || !failure_.empty(); });
    if (held_ < length && !finished_) {
        error = failure_;
        return {};
    }
    // Shorter than asked when the whole file is. Nothing is consumed: head_ and held_ stay, and
    // Read gives the same bytes again.
    std::vector<uint8_t> first(std::min(length, held_));
    for (size_t i = 0; i < first.size(); ++i) first[i] = ring_[(head_ + i) % ring_.size()];
    return first;
}

// Takes the total so far, not the size of the last piece. The meter has a lock of its own, taken
// here while Download's may be held; none of its methods calls back into Download.
void TransferMeter::Received(uint64_t total) {
    std::lock_guard lock(mutex_);
    received_ = total;
}

void TransferMeter::Starved() {
    std::lock_guard lock(mutex_);
    starved_ = std::chrono::steady_clock::now();
}

void TransferMeter::SetSize(std::optional<uint64_t> size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

std::string TransferMeter::Note() const {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The rate over the last second or more, whoever asks.
    const double since = std::chrono::duration<double>(now - sampled_).count();
    if (since >= 1.0) {
        // The first call has no earlier sample and only sets the starting point. After that, 30
        // MiB more in 1.5 seconds gives 20.0 MB/sec.
        if (sampled_.time_since_epoch().count() != 0) rate_ = static_cast<double>(received_ - sampledBytes_) / since;
        sampled_ = now;
        sampledBytes_ = received_;
    }
    // Held up by the download: its reader found nothing lately.
    if (now - starved_ > std::chrono::seconds(2)) return {};
    const double mbs = rate_ / (1 << 20);  // as the drives' own figures
    // An unknown size leaves the percentage out, and a size of 0 would divide by zero.
    if (size_ && *size_ > 0)
        return Format(ShortTextCapacity, "downloading %.1f%% at %.1f MB/sec",
                      100.0 * static_cast<double>(received_) / static_cast<double>(*size_), mbs);
    return Format(ShortTextCapacity, "downloading at %.1f MB/sec", mbs);
}

namespace {

struct SmallBody {
    // The caller's string, not owned.
    std::string* body;
    bool tooLong = false;
};

int SmallProgress(void*, int64_t, int64_t, int64_t, int64_t) {
    return runState.load() == RunState::Aborting ? 1 : 0;
}

size_t SmallWrite(char* data, size_t size, size_t count, void* self) {
    auto* small = static_cast<SmallBody*>(self);
    // Tested before appending, so the body never grows past the limit; exactly 64 MiB still
    // passes. tooLong lets FetchSmallFile name the cause instead of a write error.
    if (small->body->size() + size * count > SmallFileLimit) {
        small->tooLong = true;
        return 0;
    }
    small->body->append(data, size * count);
    return size * count;
}

}  // namespace

// Fetches on the caller's thread and returns when done. Use `body` only on Found: after a 404 it
// may hold the server's error page.
Fetched FetchSmallFile(const std::string& url, std::string& body, std::string& error) {
    GlobalInit();
    body.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        error = "libcurl could not start";
        return Fetched::Failed;
    }
    char errors[CURL_ERROR_SIZE] = {};
    CommonOptions(curl, url, errors);
    SmallBody small{&body};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, SmallWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &small);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, SmallProgress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // A small file that does not come within a minute will not.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Has to be asked before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        error = small.tooLong ? "it is larger than 64 MiB" : CurlReason(code, errors);
        return Fetched::Failed;
    }
    // The server clearly has no such file, which is an answer and not a failure: `error` stays as
    // it was.
    if (status == 404 || status == 410) return Fetched::Missing;
    if (status != 200) {
        const char* phrase = StatusPhrase(status);
        error = std::to_string(status) + (*phrase ? std::string(" ") + phrase : "");
        return Fetched::Failed;
    }
    return Fetched::Found;
}

// An empty result means there is no folder to cache in; CachedFileFor passes it on in the same
// way.
std::string DownloadCacheFolder() {
    const std::string cache = platform::CacheFolder();
    if (cache.empty()) return {};
    const std::string folder = cache + "/downloads";
    std::error_code failed;
    // A folder that already exists is no error here, and the error_code form does not throw.
    std::filesystem::create_directories(folder, failed);
    if (failed) return {};
    ::chmod(folder.c_str(), 0700);
    return folder;
}

// The same address always gives the same name. The digest covers the whole address, query
// included, so two files both called "disk.img" on different servers stay apart.
std::string CachedFileFor(const std::string& url) {
    const std::string folder = DownloadCacheFolder();
    if (folder.empty()) return {};
    RangeDigest digest("sha256");
    digest.Update(reinterpret_cast<const uint8_t*>(url.data()), url.size());
    std::string name = UrlFileName(url);
    // "my disk.iso" becomes "my_disk.iso". A slash decoded from the address becomes "_" as well
    // and cannot lead into another folder.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return folder + "/" + digest.Final().substr(0, 16) + "-" + name;
}

namespace {

// An address parsed by libcurl; null when it is not one libcurl reads.
struct UrlHandle {
    explicit UrlHandle(const std::string& url) : handle(curl_url()) {
        if (handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            curl_url_cleanup(handle);
            handle = nullptr;
        }
    }
    ~UrlHandle() { curl_url_cleanup(handle); }
    // A copy would free the same handle a second time.
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    // Nothing when the address did not parse or lacks the part. The text belongs to libcurl and is
    // freed after it is copied.
    std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (!handle || curl_url_get(handle, part, &text, flags) != CURLUE_OK) return std::nullopt;
        std::string value(text);
        curl_free(text);
        return value;
    }

    CURLU* handle;
};

}  // namespace

// A path of "/images/my%20disk.iso" gives "my disk.iso". One that ends in a slash gives an empty
// name, as does an address that does not parse.
std::string UrlFileName(const std::string& url) {
    const UrlHandle parsed(url);
    // The last segment of the path as it is written, then decoded: an
    // encoded slash stays part of the name.
    const std::optional<std::string> path = parsed.Get(CURLUPART_PATH);
    if (!path) return {};
    const std::string segment = path->substr(path->rfind('/') + 1);
    int length = 0;
    // Returns the length apart, since the decoded bytes may hold a NUL that would cut a C string
    // short.
    char* decoded = curl_easy_unescape(nullptr, segment.data(), static_cast<int>(segment.size()), &length);
    if (!decoded) return {};
    std::string name(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    // No file is named with a NUL in it.
    return name.find('\0') == std::string::npos ? name : std::string();
}

// Replaces the last segment of the path: with "SHA256SUMS", "/iso/disk.img" becomes
// "/iso/SHA256SUMS". The query and fragment are dropped, as they belonged to the other file. Empty
// on any failure.
std::string UrlBeside(const std::string& url, const std::string& name) {
    const UrlHandle parsed(url);
    const std::optional<std::string> path = parsed.Get(CURLUPART_PATH);
    // Encoded so that a "/" or "?" within the name stays part of the segment.
    char* encoded = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    if (!path || !encoded) {
        curl_free(encoded);
        return {};
    }
    const std::string beside = path->substr(0, path->rfind('/') + 1) + encoded;
    curl_free(encoded);
    if (curl_url_set(parsed.handle, CURLUPART_PATH, beside.c_str(), 0) != CURLUE_OK ||
        curl_url_set(parsed.handle, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(parsed.handle, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return {};
    return parsed.Get(CURLUPART_URL).value_or("");
}

// An empty result has two meanings the caller tells apart by `error`: set when the list could not
// be fetched, left alone when there is no list or it does not name the file.
std::string PublishedSha256ForUrl(const std::string& url, std::string& error) {
    std::string sums;
    const std::string sumsUrl = UrlBeside(url, "SHA256SUMS");
    const std::string name = UrlFileName(url);
    if (sumsUrl.empty() || name.empty()) return {};
    switch (FetchSmallFile(sumsUrl, sums, error)) {
        case Fetched::Missing: return {};
        case Fetched::Failed:
            error = Printable(sumsUrl) + ": " + error;
            return {};
        case Fetched::Found: break;
    }
    // Looks for the decoded name, as a list of sums names files and not addresses.
    const std::string sha256 = Sha256FromSums(sums, name);
    if (sha256.empty())
        LogWrite(LogNormal, "Note: %s does not name %s: the image's SHA-256 is not checked.",
                 Printable(sumsUrl).c_str(), Printable(name).c_str());
    return sha256;
}

}  // namespace tarnwick::remote

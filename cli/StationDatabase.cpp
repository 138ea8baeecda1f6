#include "cli/StationDatabase.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cryptopp/sha.h>

#include "common/Text.h"
#include "log/Log.h"
#include "platform/linux/FolderSync.h"

namespace tarnwick::cli {

namespace {

// The schema of version 1. Every statement can run again on a database
// that has it.
constexpr const char* SchemaV1 = R"(
CREATE TABLE IF NOT EXISTS tarnwick_copies (
  id           bigserial PRIMARY KEY,
  row_key      text NOT NULL UNIQUE,
  time         timestamptz NOT NULL,
  serial       text NOT NULL,
  vendor       text NOT NULL,
  model        text NOT NULL,
  size         bigint NOT NULL,
  image        text NOT NULL,
  image_size   bigint NOT NULL,
  result       text NOT NULL,
  status       text NOT NULL,
  mb_per_sec   numeric,
  md5          text NOT NULL,
  sha1         text NOT NULL,
  port         text NOT NULL,
  slot         text NOT NULL,
  station      text NOT NULL,
  image_sha256 text NOT NULL,
  recorded     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS tarnwick_copies_done ON tarnwick_copies (serial, image_sha256) WHERE result = 'Done';
CREATE TABLE IF NOT EXISTS tarnwick_claims (
  serial       text NOT NULL,
  image_sha256 text NOT NULL,
  station      text NOT NULL,
  port         text NOT NULL,
  claimed      timestamptz NOT NULL DEFAULT now(),
  heartbeat    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (serial, image_sha256)
);
)";

// Version 2: each stick's health. The rows before it keep NULL there.
constexpr const char* SchemaV2 = R"(
ALTER TABLE tarnwick_copies
  ADD COLUMN IF NOT EXISTS read_mb_per_sec numeric,
  ADD COLUMN IF NOT EXISTS usb_mbit numeric,
  ADD COLUMN IF NOT EXISTS capacity text NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS slow boolean;
CREATE TABLE IF NOT EXISTS tarnwick_stations (
  station      text PRIMARY KEY,
  image        text NOT NULL,
  heartbeat    timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS tarnwick_slots (
  station      text NOT NULL,
  port         text NOT NULL,
  slot         text NOT NULL,
  serial       text NOT NULL,
  phase        text NOT NULL,
  percent      numeric,
  rate         numeric,
  status       text NOT NULL,
  updated      timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, port)
);
)";

// Every station takes this lock around the schema's set-up.
constexpr const char* SchemaLock = "SELECT pg_advisory_xact_lock(7361626)";
// And this one, of the serial and image, around a claim and a row's commit.
constexpr const char* SerialLock = "SELECT pg_advisory_xact_lock(hashtextextended($1 || chr(10) || $2, 23))";

constexpr size_t SpoolFields = 21;
constexpr size_t SpoolFieldsWithoutHealth = 17;  // a spool left by an earlier version

struct Result {
    PGresult* result = nullptr;
    ~Result() { PQclear(result); }
    int Rows() const { return PQntuples(result); }
    std::string Text(int row, int column) const { return PQgetvalue(result, row, column); }
};

// libpq's message in one line.
std::string ErrorOf(PGconn* conn) {
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    for (char& c : text)
        if (c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? std::string("connection lost") : Printable(text);
}

bool Run(PGconn* conn, const char* sql, const std::vector<std::string>& parameters, Result& out, std::string& error) {
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    // Without parameters a text may hold several statements (the schema).
    out.result = values.empty() ? PQexec(conn, sql)
                                : PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                               nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(out.result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = ErrorOf(conn);
    return false;
}

bool Run(PGconn* conn, const char* sql, const std::vector<std::string>& parameters, std::string& error) {
    Result result;
    return Run(conn, sql, parameters, result, error);
}

void Rollback(PGconn* conn) {
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) PQclear(PQexec(conn, "ROLLBACK"));
}

bool WriteAll(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::string> SpoolFieldsOf(const CopyRow& row, const std::string& sha256) {
    const RecordLine& l = row.line;
    return {row.key,  row.station,  l.time,  l.serial, l.vendor, l.model, std::to_string(l.size),
            l.image,  std::to_string(l.imageSize), l.result, l.status, l.rate, l.md5, l.sha1,
            l.port,   l.slot,   sha256, l.readRate, l.linkSpeed, l.capacity, l.slow};
}

bool ReadSpool(const std::string& path, std::vector<std::vector<std::string>>& rows) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    for (auto& fields : ParseCsv(text)) {
        // A line cut short by a crash was never told done: it is left out.
        if (fields.size() == SpoolFields || fields.size() == SpoolFieldsWithoutHealth) {
            rows.push_back(std::move(fields));
        } else {
            LogWrite(LogNormal, "Warning: a line of the spool %s is cut short and is left out.", Printable(path).c_str());
        }
    }
    return true;
}

std::string LocalTimeOf(double epoch) {
    const std::time_t when = static_cast<std::time_t>(epoch);
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

}  // namespace

std::string NewRowKey() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::abort();  // no random source: no key could be trusted
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

std::string SpoolPath(const std::string& station, const std::string& conninfo) {
    std::string folder = "/var/lib/tarnwick";
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state == '/') {
        folder = state;
        folder = folder.substr(0, folder.find(':'));
    }
    std::string name;
    for (char c : station) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const unsigned char*>(conninfo.data()), conninfo.size());
    return folder + "/spool-" + name + "-" + Format(16, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]) +
           ".csv";
}

StationDatabase::~StationDatabase() { Close(); }

PGconn* StationDatabase::Connect(std::string& error) const {
    // Before the connection string: it may set them otherwise.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"5", "tarnwick-station", conninfo_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        error = ErrorOf(conn);
        PQfinish(conn);
        return nullptr;
    }
    std::string problem;
    if (!Run(conn, "SET TIME ZONE 'UTC'", {}, problem)) {
        error = problem;
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

std::string StationDatabase::SetUpSchema(PGconn* conn) const {
    std::string error;
    Result version;
    const bool done = Run(conn, "BEGIN", {}, error) && Run(conn, SchemaLock, {}, error) &&
                      Run(conn, "CREATE TABLE IF NOT EXISTS tarnwick_schema (version integer NOT NULL)", {}, error) &&
                      Run(conn, "SELECT version FROM tarnwick_schema", {}, version, error);
    if (!done) {
        Rollback(conn);
        return "Cannot set up the database's tables: " + error;
    }
    int have = 0;
    for (int row = 0; row < version.Rows(); ++row) have = std::max(have, std::atoi(version.Text(row, 0).c_str()));
    if (have > DatabaseSchemaVersion) {
        Rollback(conn);
        return Format(MessageCapacity,
                      "The database's record is of schema version %d; this tarnwick-cli knows version %d at most. "
                      "Update tarnwick-cli on this station: nothing was written.",
                      have, DatabaseSchemaVersion);
    }
    // Each version's steps, from the one the database has.
    bool ok = true;
    if (have < 1) ok = Run(conn, SchemaV1, {}, error);
    if (ok && have < 2) ok = Run(conn, SchemaV2, {}, error);
    if (ok && have != DatabaseSchemaVersion)
        ok = Run(conn, "DELETE FROM tarnwick_schema", {}, error) &&
             Run(conn, "INSERT INTO tarnwick_schema (version) VALUES ($1)", {std::to_string(DatabaseSchemaVersion)},
                 error);
    if (!ok || !Run(conn, "COMMIT", {}, error)) {
        Rollback(conn);
        return "Cannot set up the database's tables: " + error;
    }
    return {};
}

bool StationDatabase::Insert(PGconn* conn, const CopyRow& row, std::string& error) const {
    const RecordLine& l = row.line;
    const std::vector<std::string> values{row.key,  l.time,   l.serial, l.vendor, l.model,
                                          std::to_string(l.size), l.image, std::to_string(l.imageSize),
                                          l.result, l.status, l.rate,   l.md5,    l.sha1,
                                          l.port,   l.slot,   row.station, l.imageSha256,
                                          l.readRate, l.linkSpeed, l.capacity, l.slow};
    const bool done =
        Run(conn, "BEGIN", {}, error) && (l.serial.empty() || Run(conn, SerialLock, {l.serial, l.imageSha256}, error)) &&
        Run(conn,
            "INSERT INTO tarnwick_copies (row_key, time, serial, vendor, model, size, image, image_size, result, "
            "status, mb_per_sec, md5, sha1, port, slot, station, image_sha256, read_mb_per_sec, usb_mbit, capacity, "
            "slow) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULLIF($11, '')::numeric, $12, $13, $14, $15, $16, "
            "$17, NULLIF($18, '')::numeric, NULLIF($19, '')::numeric, $20, NULLIF($21, '')::boolean) "
            "ON CONFLICT (row_key) DO NOTHING",
            values, error) &&
        (l.serial.empty() ||
         Run(conn, "DELETE FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2 AND station = $3",
             {l.serial, l.imageSha256, row.station}, error)) &&
        Run(conn, "COMMIT", {}, error);
    if (!done) Rollback(conn);
    return done;
}

std::string StationDatabase::Open(const std::string& conninfo, const std::string& station,
                                  const std::string& imageSha256, const std::string& spoolPath) {
    conninfo_ = conninfo;
    station_ = station;
    imageSha256_ = imageSha256;
    spoolPath_ = spoolPath;
    const std::string folder = spoolPath_.substr(0, spoolPath_.rfind('/'));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "Cannot make the folder of the database's spool " + Printable(folder) + ": " + std::strerror(errno) + ".";
    std::vector<std::vector<std::string>> spooled;
    if (!ReadSpool(spoolPath_, spooled))
        return "Cannot read the database's spool " + Printable(spoolPath_) + ": " + std::strerror(errno) + ".";

    std::string error;
    PGconn* conn = Connect(error);
    if (conn) {
        if (std::string problem = SetUpSchema(conn); !problem.empty()) {
            PQfinish(conn);
            return problem;
        }
        size_t sent = 0;
        if (SendSpool(conn, sent, error)) {
            if (sent) LogWrite(LogNormal, "Database: %zu rows from the spool sent.", sent);
            conn_ = conn;
        } else {
            PQfinish(conn);
        }
    }
    if (!conn_) Lost(error);
    keeper_ = std::thread(&StationDatabase::Keeper, this);
    return {};
}

void StationDatabase::Lost(const std::string& error) {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    LogWrite(LogDebug, "Database: %s", error.c_str());
    if (lostSaid_) return;
    lostSaid_ = true;
    notices_.push_back("Database unreachable (" + error + "): each drive's row waits in " + Printable(spoolPath_) +
                       " until it is back, and drives are checked against this station's own record only.");
    wake_.notify_all();
}

bool StationDatabase::SendSpool(PGconn* conn, size_t& sent, std::string& error) {
    std::vector<std::vector<std::string>> rows;
    if (!ReadSpool(spoolPath_, rows)) {
        error = "cannot read the spool " + Printable(spoolPath_) + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& f : rows) {
        CopyRow row;
        row.key = f[0];
        row.station = f[1];
        RecordLine& l = row.line;
        l.time = f[2];
        l.serial = f[3];
        l.vendor = f[4];
        l.model = f[5];
        l.size = std::strtoull(f[6].c_str(), nullptr, 10);
        l.image = f[7];
        l.imageSize = std::strtoull(f[8].c_str(), nullptr, 10);
        l.result = f[9];
        l.status = f[10];
        l.rate = f[11];
        l.md5 = f[12];
        l.sha1 = f[13];
        l.port = f[14];
        l.slot = f[15];
        l.imageSha256 = f[16];
        if (f.size() == SpoolFields) {
            l.readRate = f[17];
            l.linkSpeed = f[18];
            l.capacity = f[19];
            l.slow = f[20];
        }
        if (!Insert(conn, row, error)) return false;
    }
    // Sent: a crash before the file is gone sends the rows again, and their
    // keys keep them from being stored twice.
    if (!rows.empty()) {
        if (::unlink(spoolPath_.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove the spool " + Printable(spoolPath_) + ": " + std::strerror(errno);
            return false;
        }
        platform::SyncFolderOf(spoolPath_);
    }
    sent = rows.size();
    return true;
}

void StationDatabase::Beat() {
    std::string error;
    if (!Run(conn_, "UPDATE tarnwick_claims SET heartbeat = now() WHERE station = $1", {station_}, error)) Lost(error);
}

void StationDatabase::Keeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextBeat = std::chrono::steady_clock::now() + std::chrono::seconds(ClaimBeatSeconds);
    while (!stop_) {
        if (conn_) {
            wake_.wait_until(lock, nextBeat, [this] { return stop_ || !conn_; });
            if (stop_) break;
            if (conn_ && std::chrono::steady_clock::now() >= nextBeat) {
                Beat();
                nextBeat = std::chrono::steady_clock::now() + std::chrono::seconds(ClaimBeatSeconds);
            }
            continue;
        }
        if (fatal_) {
            wake_.wait(lock, [this] { return stop_; });
            break;
        }
        // Connections are made without the lock: the station's loop goes on
        // with its own record meanwhile.
        lock.unlock();
        std::string error;
        PGconn* conn = Connect(error);
        std::string problem = conn ? SetUpSchema(conn) : error;
        lock.lock();
        if (conn && problem.empty()) {
            size_t sent = 0;
            if (SendSpool(conn, sent, problem)) {
                conn_ = conn;
                lostSaid_ = false;
                notices_.push_back(Format(MessageCapacity, "Database reachable again: %zu waiting rows sent.", sent));
                nextBeat = std::chrono::steady_clock::now();  // the claims may be old
                continue;
            }
        }
        if (conn && problem.rfind("The database's record is of schema version", 0) == 0) {
            fatal_ = true;
            notices_.push_back(problem);
        }
        if (conn) PQfinish(conn);
        if (!problem.empty()) LogWrite(LogDebug, "Database: %s", problem.c_str());
        wake_.wait_for(lock, std::chrono::milliseconds(ReconnectMs), [this] { return stop_; });
    }
}

Claim StationDatabase::ClaimSerial(const std::string& serial, const std::string& port) {
    Claim claim;
    if (serial.empty()) {
        claim.outcome = Claim::NoSerial;
        return claim;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!conn_) return claim;
    std::string error;
    Result done, taken;
    const std::vector<std::string> key{serial, imageSha256_};
    bool ok = Run(conn_, "BEGIN", {}, error) && Run(conn_, SerialLock, key, error) &&
              Run(conn_,
                  "SELECT station, extract(epoch FROM time) FROM tarnwick_copies WHERE serial = $1 AND image_sha256 = "
                  "$2 AND result = 'Done' ORDER BY time LIMIT 1",
                  key, done, error);
    if (ok && done.Rows() > 0) {
        claim.outcome = Claim::AlreadyWritten;
        claim.station = Printable(done.Text(0, 0));
        claim.when = LocalTimeOf(std::atof(done.Text(0, 1).c_str()));
        ok = Run(conn_, "COMMIT", {}, error);
    } else if (ok) {
        ok = Run(conn_,
                 "DELETE FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2 AND heartbeat < now() - $3 * "
                 "interval '1 second'",
                 {serial, imageSha256_, std::to_string(ClaimTimeoutSeconds)}, error) &&
             Run(conn_,
                 "INSERT INTO tarnwick_claims (serial, image_sha256, station, port) VALUES ($1, $2, $3, $4) ON "
                 "CONFLICT DO NOTHING RETURNING station",
                 {serial, imageSha256_, station_, port}, taken, error);
        if (ok && taken.Rows() == 0) {
            Result holder;
            ok = Run(conn_, "SELECT station FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2", key, holder,
                     error);
            claim.outcome = Claim::BeingWritten;
            if (ok && holder.Rows() > 0) claim.station = Printable(holder.Text(0, 0));
        } else if (ok) {
            claim.outcome = Claim::Claimed;
        }
        ok = ok && Run(conn_, "COMMIT", {}, error);
    }
    if (!ok) {
        Rollback(conn_);
        Lost(error);
        claim = {};
    }
    return claim;
}

bool StationDatabase::SpoolRow(const CopyRow& row) {
    const int fd = ::open(spoolPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat info {};
    const bool fresh = ::fstat(fd, &info) == 0 && info.st_size == 0;
    const auto fields = SpoolFieldsOf(row, row.line.imageSha256);
    std::string line = CsvField(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) line += "," + CsvField(fields[i]);
    const bool done = WriteAll(fd, line + "\n") && ::fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (done && fresh) platform::SyncFolderOf(spoolPath_);
    errno = error;
    return done;
}

bool StationDatabase::Commit(const CopyRow& row, bool& spooled) {
    std::lock_guard<std::mutex> lock(mutex_);
    spooled = false;
    if (conn_) {
        std::string error;
        if (Insert(conn_, row, error)) return true;
        Lost(error);
    }
    spooled = true;
    return SpoolRow(row);
}

std::vector<std::string> StationDatabase::Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

void StationDatabase::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    if (keeper_.joinable()) keeper_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

}  // namespace tarnwick::cli

/*
 * Records each finished copy in a PostgreSQL database that stations share, and uses it to keep two
 * stations from writing the same image to the same serial at once. ClaimSerial reserves a serial
 * before the writing, Tend keeps the reservations fresh, and Commit stores the row and gives the
 * reservation back in one transaction. A row that cannot be stored goes to a CSV spool on disk.
 * When an exchange fails, Drop empties conn_; the Keeper thread then connects again, sends the
 * spool and puts the new connection there. mutex_ guards that handover, spoolMutex_ the file.
 */
#include "cli/StationDatabase.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <cryptopp/sha.h>

#include "platform/linux/Descriptor.h"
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

// Must equal the number of entries SpoolFieldsOf returns. The four health fields come last, so a
// row of 17 fields is read by the same indexes as one of 21.
constexpr size_t SpoolFields = 21;
constexpr size_t SpoolFieldsWithoutHealth = 17;  // a spool left by an earlier version

using Clock = std::chrono::steady_clock;

// Owns one libpq result. It cannot be copied, because two owners would clear the same result
// twice; clearing null does nothing.
struct Result {
    PGresult* result = nullptr;
    Result() = default;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ~Result() { PQclear(result); }
    int Rows() const { return PQntuples(result); }
    // The row must exist, so callers look at Rows() first. A NULL column reads as an empty string.
    std::string Text(int row, int column) const { return PQgetvalue(result, row, column); }
};

// libpq's message in one line.
std::string ErrorOf(PGconn* conn) {
    // libpq gives a null connection when it cannot allocate one, and there is then no object to
    // ask for a message.
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    for (char& c : text)
        if (c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? std::string("connection lost") : Printable(text);
}

// Appends to `text` up to the end of the file. On false, `text` keeps what was read before the
// error.
bool ReadAll(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// SendSpool reads these fields back by index, so a change of order here needs the same change
// there. The station is second here, but sixteenth in Insert's parameters.
std::vector<std::string> SpoolFieldsOf(const CopyRow& row, const std::string& sha256) {
    const RecordLine& l = row.line;
    return {row.key,  row.station,  l.time,  l.serial, l.vendor, l.model, std::to_string(l.size),
            l.image,  std::to_string(l.imageSize), l.result, l.status, l.rate, l.md5, l.sha1,
            l.port,   l.slot,   sha256, l.readRate, l.linkSpeed, l.capacity, l.slow};
}

// The spool's rows, and how many of its bytes they came from. A last line
// cut short by a crash is set aside first, so that rows spooled after it
// are rows of their own.
bool ReadSpool(const std::string& path, std::vector<std::vector<std::string>>& rows, size_t& length) {
    // A missing file thus reports zero bytes, and SendSpool then has nothing to remove.
    length = 0;
    // Opened for writing too, because setting aside a cut line works on the file itself. A
    // symbolic link in the file's place is refused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // No file means an empty spool, which is a success.
    if (fd < 0) return errno == ENOENT;
    std::string text;
    bool done = ReadAll(fd, text);
    if (done)
        if (const std::string problem = SetAsideCutLine(fd, path, text); !problem.empty()) {
            LogText(LogNormal, "Warning: " + problem);
            done = false;
        }
    // The close may change errno, and callers put errno's text in their messages.
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!done) return false;
    // Counts the whole text, including lines left out below, so those leave the file together with
    // the rows that were sent.
    length = text.size();
    for (auto& fields : ParseCsv(text)) {
        // A line that is no row was never told done: it is left out.
        if (fields.size() == SpoolFields || fields.size() == SpoolFieldsWithoutHealth) {
            rows.push_back(std::move(fields));
        } else {
            LogWrite(LogNormal, "Warning: a line of the spool %s is cut short and is left out.", Printable(path).c_str());
        }
    }
    return true;
}

// Takes seconds since the epoch and gives the station's local time to the minute; fractions and
// seconds are cut off, not rounded.
std::string LocalTimeOf(double epoch) {
    const std::time_t when = static_cast<std::time_t>(epoch);
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

}  // namespace

// A file descriptor that becomes readable (the station's stop, the keeper's
// wake) ends an exchange's waits early: at once when `endsOnStop`, else it
// leaves the exchange StoppingWaitMs more.
struct ExchangeLimit {
    // A point in time, not a duration: the statements of one exchange share one limit, so a
    // transaction of six statements gets no more time than a single one.
    std::chrono::steady_clock::time_point until;
    // -1 means that no descriptor is watched.
    int cancel = -1;
    bool endsOnStop = true;
    bool stopped = false;  // ended by the stop
};

namespace {

using Limit = ExchangeLimit;

Limit Within(int ms, int cancel) { return {Clock::now() + std::chrono::milliseconds(ms), cancel}; }

// Waits until the connection's socket is ready for `events`; false with
// `error` when the time is up or the wait was ended.
bool Await(PGconn* conn, short events, Limit& limit, std::string& error) {
    // Each turn works out the remaining time anew from the deadline, so interrupted waits do not
    // add up to a longer one.
    for (;;) {
        const int socket = PQsocket(conn);
        if (socket < 0) {
            error = ErrorOf(conn);
            return false;
        }
        const auto now = Clock::now();
        if (now >= limit.until) {
            error = "no answer from the database in time";
            return false;
        }
        // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and make
        // the loop spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.until - now).count();
        pollfd fds[2] = {{socket, events, 0}, {limit.cancel, POLLIN, 0}};
        // Without a cancel descriptor only the first entry is handed to poll. A timeout returns 0,
        // sets no events and leads back to the deadline check above.
        const int n = ::poll(fds, limit.cancel >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        // Looked at before the socket, so a stop wins when both are ready.
        if (limit.cancel >= 0 && fds[1].revents) {
            if (limit.endsOnStop) {
                limit.stopped = true;
                error = "the station was stopped while it waited for the database";
                return false;
            }
            // The deadline can only come nearer. If StoppingWaitMs were 1000, an exchange with 300
            // ms left would keep its 300 ms, and one with 5000 ms left would get 1000.
            limit.until = std::min(limit.until, Clock::now() + std::chrono::milliseconds(StoppingWaitMs));
            // Nothing here reads the descriptor, so it would stay readable and end every further
            // poll at once. The limit is the caller's, so later statements of the exchange do not
            // watch it either.
            limit.cancel = -1;
            continue;
        }
        // Errors and hang-ups count as ready too; the libpq call that follows finds out what
        // happened.
        if (fds[0].revents) return true;
    }
}

// A connection made within the limit, its socket left non-blocking.
PGconn* ConnectWithin(const char* const* keywords, const char* const* values, Limit& limit, std::string& error) {
    // The 1 lets the `dbname` value be a whole connection string, whose settings replace those
    // listed before it.
    PGconn* conn = PQconnectStartParams(keywords, values, 1);
    // libpq asks that a new connection be treated as waiting to write before its first poll.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (conn && PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        if (!Await(conn, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit, error)) {
            // A connection attempt that failed or was given up still has to be released.
            PQfinish(conn);
            return nullptr;
        }
        state = PQconnectPoll(conn);
    }
    // Non-blocking mode keeps a full send buffer from holding up a statement beyond its limit:
    // PQflush reports unsent data instead, and Run waits for it with Await.
    if (!conn || state != PGRES_POLLING_OK || PQsetnonblocking(conn, 1) != 0) {
        error = ErrorOf(conn);
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// One statement (or, without parameters, several: the schema) sent and its
// results read within the limit; `out` is the last result. On false the
// connection is in no state to go on with.
bool Run(PGconn* conn, const char* sql, const std::vector<std::string>& parameters, Result& out, std::string& error,
         Limit& limit) {
    // Pointers into `parameters`, which outlives the send. The server gets text values and works
    // out their types from the statement.
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    // PQsendQueryParams takes a single statement only, while the schema texts hold several, so
    // calls without parameters go through PQsendQuery.
    const int sent = values.empty() ? PQsendQuery(conn, sql)
                                    : PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                                        values.data(), nullptr, nullptr, 0);
    if (!sent) {
        error = ErrorOf(conn);
        return false;
    }
    // PQflush gives 0 when all is sent, 1 when data is left and -1 on failure. The wait is for
    // reading as well, since a server that cannot get rid of its own output may stop taking input,
    // and both sides would then wait.
    for (int left; (left = PQflush(conn)) != 0;) {
        if (left < 0 || !Await(conn, POLLIN | POLLOUT, limit, error)) {
            if (left < 0) error = ErrorOf(conn);
            return false;
        }
        if (!PQconsumeInput(conn)) {
            error = ErrorOf(conn);
            return false;
        }
    }
    bool ok = true;
    for (;;) {
        // PQgetResult blocks while libpq is busy, so input is gathered here under the limit first.
        while (PQisBusy(conn)) {
            if (!Await(conn, POLLIN, limit, error)) return false;
            if (!PQconsumeInput(conn)) {
                error = ErrorOf(conn);
                return false;
            }
        }
        // Results are fetched until null even after an error, because libpq accepts no new
        // statement before that.
        PGresult* result = PQgetResult(conn);
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result);
        // The first failure's message is kept; later results are read but do not replace it.
        if (ok && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ok = false;
            error = ErrorOf(conn);
        }
        // Frees the result before this one, or one left from an earlier Run into the same object.
        PQclear(out.result);
        out.result = result;
    }
    return ok;
}

// For statements whose rows do not matter, such as BEGIN or an update.
bool Run(PGconn* conn, const char* sql, const std::vector<std::string>& parameters, std::string& error, Limit& limit) {
    Result result;
    return Run(conn, sql, parameters, result, error, limit);
}

}  // namespace

// Gives 16 random bytes as 32 hex digits; the byte 0xa7 becomes "a7". The key is made once per row
// and kept in the spool, so a row sent twice is recognised by the table's unique row_key.
std::string NewRowKey() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // May return fewer bytes than asked for, so the loop goes on from where it stopped.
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

// The station's name and the connection string both go into the file name, so rows meant for one
// database are not sent to another when the string changes. The same database written differently
// gets a spool of its own.
std::string SpoolPath(const std::string& station, const std::string& conninfo) {
    std::string folder = "/var/lib/tarnwick";
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state == '/') {
        folder = state;
        // systemd may list several folders with colons between them; "/var/lib/a:/var/lib/b" gives
        // "/var/lib/a".
        folder = folder.substr(0, folder.find(':'));
    }
    std::string name;
    // Other characters, the slash among them, become underscores, so the name cannot lead into
    // another folder: "Bench 2/a" gives "Bench_2_a".
    for (char c : station) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const unsigned char*>(conninfo.data()), conninfo.size());
    return folder + "/spool-" + name + "-" + Format(16, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]) +
           ".csv";
}

// Close joins the keeper first, since the keeper's waits use wakeFd_.
StationDatabase::~StationDatabase() {
    Close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

PGconn* StationDatabase::Connect(std::string& error, int cancel) const {
    // Before the connection string: it may set them otherwise. A peer that
    // vanishes is noticed by TCP too, idle or with data unanswered.
    const std::string userTimeout = std::to_string(DatabaseWaitMs);
    // An idle peer that is gone is noticed after about 25 seconds: 10 idle, then 3 probes 5
    // seconds apart. `dbname` stays last so that the user's string has the final word.
    const char* keywords[] = {"fallback_application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {"tarnwick-station", "1", "10", "5", "3", userTimeout.c_str(), conninfo_.c_str(), nullptr};
    // One limit for connecting and for the statement after it.
    Limit limit = Within(DatabaseWaitMs, cancel);
    PGconn* conn = ConnectWithin(keywords, values, limit, error);
    // The server reads a time without an offset in the session's zone, so each session is given
    // the same one.
    if (conn && !Run(conn, "SET TIME ZONE 'UTC'", {}, error, limit)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Every failure ends with the connection dropped, which rolls back what it
// began.
std::string StationDatabase::SetUpSchema(PGconn* conn, int cancel) const {
    // Returns an empty string on success. After any message the transaction may still be open, so
    // the caller has to finish the connection and not use it further.
    std::string error;
    Result version;
    Limit limit = Within(DatabaseWaitMs, cancel);
    // The lock lasts until the transaction ends, so BEGIN comes first. A second station starting
    // at the same moment waits here and then reads the version the first one committed.
    const bool done = Run(conn, "BEGIN", {}, error, limit) && Run(conn, SchemaLock, {}, error, limit) &&
                      Run(conn, "CREATE TABLE IF NOT EXISTS tarnwick_schema (version integer NOT NULL)", {}, error,
                          limit) &&
                      Run(conn, "SELECT version FROM tarnwick_schema", {}, version, error, limit);
    if (!done) return "Cannot set up the database's tables: " + error;
    int have = 0;
    // An empty table gives 0, a new database. Should there be several rows, the highest version
    // counts.
    for (int row = 0; row < version.Rows(); ++row) have = std::max(have, std::atoi(version.Text(row, 0).c_str()));
    // Keeper recognises this case by the first words of the message, so a change of the wording
    // must be made there too.
    if (have > DatabaseSchemaVersion)
        return Format(MessageCapacity,
                      "The database's record is of schema version %d; this tarnwick-cli knows version %d at most. "
                      "Update tarnwick-cli on this station: nothing was written.",
                      have, DatabaseSchemaVersion);
    // Each version's steps, from the one the database has.
    bool ok = true;
    // A database at 0 gets both steps, one at 1 only the second. PostgreSQL rolls table changes
    // back with the transaction, so a failure between them leaves the old schema whole.
    if (have < 1) ok = Run(conn, SchemaV1, {}, error, limit);
    if (ok && have < 2) ok = Run(conn, SchemaV2, {}, error, limit);
    // Leaves exactly one row in the table. A database that is up to date is not written to.
    if (ok && have != DatabaseSchemaVersion)
        ok = Run(conn, "DELETE FROM tarnwick_schema", {}, error, limit) &&
             Run(conn, "INSERT INTO tarnwick_schema (version) VALUES ($1)", {std::to_string(DatabaseSchemaVersion)},
                 error, limit);
    if (!ok || !Run(conn, "COMMIT", {}, error, limit)) return "Cannot set up the database's tables: " + error;
    return {};
}

// Stores one row in a transaction of its own. The chain ends at the first failure with the
// transaction open, so a caller that gets false must drop the connection.
bool StationDatabase::Insert(PGconn* conn, const CopyRow& row, std::string& error, Limit& limit) const {
    const RecordLine& l = row.line;
    // The order is that of $1 to $21 in the statement below. Empty rates, link speed and slow flag
    // become NULL there, since an empty string is no valid number or boolean.
    const std::vector<std::string> values{row.key,  l.time,   l.serial, l.vendor, l.model,
                                          std::to_string(l.size), l.image, std::to_string(l.imageSize),
                                          l.result, l.status, l.rate,   l.md5,    l.sha1,
                                          l.port,   l.slot,   row.station, l.imageSha256,
                                          l.readRate, l.linkSpeed, l.capacity, l.slow};
    // The claim goes in the same transaction as the row, under the lock ClaimSerial takes, so
    // another station finds either the claim or the finished row and no gap between them. A failed
    // copy gives its claim up too, and the stick can be claimed again. Rows without a serial have
    // no claim, so they skip both steps. A key already stored makes the insert do nothing, which
    // still counts as success.
    return Run(conn, "BEGIN", {}, error, limit) &&
           (l.serial.empty() || Run(conn, SerialLock, {l.serial, l.imageSha256}, error, limit)) &&
           Run(conn,
               "INSERT INTO tarnwick_copies (row_key, time, serial, vendor, model, size, image, image_size, result, "
               "status, mb_per_sec, md5, sha1, port, slot, station, image_sha256, read_mb_per_sec, usb_mbit, "
               "capacity, slow) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULLIF($11, '')::numeric, $12, $13, "
               "$14, $15, $16, $17, NULLIF($18, '')::numeric, NULLIF($19, '')::numeric, $20, NULLIF($21, '')::boolean) "
               "ON CONFLICT (row_key) DO NOTHING",
               values, error, limit) &&
           (l.serial.empty() ||
            Run(conn, "DELETE FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2 AND station = $3",
                {l.serial, l.imageSha256, row.station}, error, limit)) &&
           Run(conn, "COMMIT", {}, error, limit);
}

// Returns a message when the station cannot start. A database that cannot be reached is not such a
// case: the result is empty, a notice is queued and the keeper goes on trying.
std::string StationDatabase::Open(const std::string& conninfo, const std::string& station,
                                  const std::string& imageSha256, const std::string& spoolPath, int stopFd) {
    conninfo_ = conninfo;
    station_ = station;
    imageSha256_ = imageSha256;
    spoolPath_ = spoolPath;
    stopFd_ = stopFd;
    // Once written it is not read again, so it stays readable and ends every later wait of the
    // keeper too.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return std::string("Cannot keep the database's record: ") + std::strerror(errno) + ".";
    const std::string folder = spoolPath_.substr(0, spoolPath_.rfind('/'));
    // Makes the last folder of the path only; its parent must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "Cannot make the folder of the database's spool " + Printable(folder) + ": " + std::strerror(errno) + ".";
    std::vector<std::vector<std::string>> spooled;
    size_t length = 0;
    // The rows are not used here: the read shows at the start, before any copy is made, whether
    // the spool can be read. SendSpool reads it again.
    if (!ReadSpool(spoolPath_, spooled, length))
        return "Cannot read the database's spool " + Printable(spoolPath_) + ": " + std::strerror(errno) + ".";

    std::string error;
    PGconn* conn = Connect(error, -1);
    if (conn) {
        // A database that answers but whose tables cannot be set up does end the start, unlike one
        // that gives no connection.
        if (std::string problem = SetUpSchema(conn, -1); !problem.empty()) {
            PQfinish(conn);
            return problem;
        }
        size_t sent = 0;
        if (SendSpool(conn, sent, error, -1)) {
            if (sent) LogWrite(LogNormal, "Database: %zu rows from the spool sent.", sent);
            // Set without the mutex, as the keeper's thread does not exist yet.
            conn_ = conn;
            beatDue_ = true;
        } else {
            // The spool was not sent, so conn_ stays null and the keeper starts over with a
            // connection of its own.
            PQfinish(conn);
        }
    }
    if (!conn_) {
        LogWrite(LogDebug, "Database: %s", error.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        Unreachable(error);
    }
    try {
        keeper_ = std::thread(&StationDatabase::Keeper, this);
    } catch (const std::system_error& failure) {
        PQfinish(conn_);
        conn_ = nullptr;
        return "Cannot start the thread that keeps the database's connection: " + failure.code().message() +
               ". Nothing was written.";
    }
    return {};
}

// With mutex_ held. Gives one notice per outage: lostSaid_ stays set until Keeper has a connection
// again.
void StationDatabase::Unreachable(const std::string& error) {
    if (lostSaid_) return;
    lostSaid_ = true;
    notices_.push_back("Database unreachable (" + error + "): each drive's row waits in " + Printable(spoolPath_) +
                       " until it is back, and drives are checked against this station's own record only.");
}

// The pointer is used after the lock is released. That holds because Keeper sets conn_ only while
// it is null, so the caller's connection lasts until its own thread calls Drop or Close.
PGconn* StationDatabase::Connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_;
}

// The limit for exchanges of the station's loop. A claim passes true and is given up on a stop; a
// commit or heartbeat passes false and may still finish. Once stopping_ is set, StoppingWaitMs
// counts from the start and no descriptor is watched.
ExchangeLimit StationDatabase::LoopLimit(bool endsOnStop) {
    std::lock_guard<std::mutex> lock(mutex_);
    Limit limit = Within(stopping_ ? StoppingWaitMs : DatabaseWaitMs, stopping_ ? -1 : stopFd_);
    limit.endsOnStop = endsOnStop;
    return limit;
}

// Called after a failed exchange. It empties conn_, which is what the keeper waits for, and rolls
// back an open transaction by closing the connection.
void StationDatabase::Drop(const std::string& error, const Limit& limit) {
    PGconn* conn = nullptr;
    bool stopKeeper = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(conn, conn_);
        // Stopped while it waited: the station ends, and no connection is
        // made for it again.
        stopKeeper = limit.stopped && !stopping_;
        stopping_ = stopping_ || limit.stopped;
        // A stop is no outage, so no notice is made for it.
        if (!limit.stopped) Unreachable(error);
        wake_.notify_all();
    }
    // Outside the block above, because StopKeeper takes mutex_ itself and would deadlock on it.
    if (stopKeeper) StopKeeper(true);
    PQfinish(conn);  // non-blocking: the goodbye is not waited for
    LogWrite(LogDebug, "Database: %s", error.c_str());
}

// The keeper's waits on the database end, now and from now on.
void StationDatabase::StopKeeper(bool stopping) {
    {
        // With `stopping` the thread stays but makes no more connections; without it the thread
        // ends.
        std::lock_guard<std::mutex> lock(mutex_);
        (stopping ? stopping_ : stop_) = true;
        // The keeper may be waiting on the condition or in a poll on the database. The
        // notification ends the first, the write to wakeFd_ the second, so both are needed.
        wake_.notify_all();
    }
    const uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is full: it was written already.
    }
}

// Sends the spooled rows one by one and removes them from the file when all have been stored.
// spoolMutex_ is not held while sending, so Commit can append meanwhile; those rows lie beyond
// `length` and are kept by DropSent. At the first failure the file stays as it is and the next try
// starts from its first row.
bool StationDatabase::SendSpool(PGconn* conn, size_t& sent, std::string& error, int cancel) {
    std::vector<std::vector<std::string>> rows;
    size_t length = 0;
    {
        std::lock_guard<std::mutex> spool(spoolMutex_);
        if (!ReadSpool(spoolPath_, rows, length)) {
            error = "cannot read the spool " + Printable(spoolPath_) + ": " + std::strerror(errno);
            return false;
        }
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
        // Rows of 17 fields keep what a new RecordLine holds for the health values.
        if (f.size() == SpoolFields) {
            l.readRate = f[17];
            l.linkSpeed = f[18];
            l.capacity = f[19];
            l.slow = f[20];
        }
        // A new limit for each row, so a long spool is not cut off by the time allowed for one
        // exchange.
        Limit limit = Within(DatabaseWaitMs, cancel);
        if (!Insert(conn, row, error, limit)) return false;
    }
    // Sent: a crash before the file is gone sends the rows again, and their
    // keys keep them from being stored twice.
    if (length > 0) {
        std::lock_guard<std::mutex> spool(spoolMutex_);
        if (!DropSent(length, error)) return false;
    }
    sent = rows.size();
    return true;
}

// The spool's first `length` bytes have been sent: the file goes, or keeps
// the rows spooled since it was read. With spoolMutex_ held.
bool StationDatabase::DropSent(size_t length, std::string& error) {
    // If 900 bytes were sent and the file has grown to 1200, the last 300 are kept. Appending only
    // adds at the end, so the first `length` bytes are still the ones that were sent.
    std::string text;
    const int fd = ::open(spoolPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        const bool read = ReadAll(fd, text);
        ::close(fd);
        if (!read) text.clear();
    }
    if (text.size() <= length) {
        if (::unlink(spoolPath_.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove the spool " + Printable(spoolPath_) + ": " + std::strerror(errno);
            return false;
        }
        // Makes the removal itself last through a power loss.
        platform::SyncFolderOf(spoolPath_);
        return true;
    }
    // Written beside the spool and renamed over it, so a crash leaves either the old file or the
    // new one, each whole.
    const std::string next = spoolPath_ + ".new";
    const int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The data must be on disk before the rename, or the spool's name could point to an empty file
    // after a power loss.
    const bool written = out >= 0 && platform::WriteAll(out, text.substr(length)) && ::fdatasync(out) == 0;
    if (out >= 0) ::close(out);
    if (!written || ::rename(next.c_str(), spoolPath_.c_str()) != 0) {
        error = "cannot rewrite the spool " + Printable(spoolPath_) + ": " + std::strerror(errno);
        ::unlink(next.c_str());
        return false;
    }
    platform::SyncFolderOf(spoolPath_);
    return true;
}

// Runs on its own thread until stop_ is set, and makes a connection whenever there is none.
void StationDatabase::Keeper() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Sleeps while a connection is in place, once the station is stopping, and for good after
        // a schema that is too new.
        wake_.wait(lock, [this] { return stop_ || (!conn_ && !stopping_ && !fatal_); });
        if (stop_) return;
        // Connections are made without the lock: the station's loop goes on
        // with its own record meanwhile.
        lock.unlock();
        std::string problem;
        size_t sent = 0;
        PGconn* conn = Connect(problem, wakeFd_);
        if (conn) problem = SetUpSchema(conn, wakeFd_);
        const bool fatal = conn && problem.rfind("The database's record is of schema version", 0) == 0;
        // The spool goes first: the station's loop gets the connection only after the waiting rows
        // are stored.
        const bool ready = conn && problem.empty() && SendSpool(conn, sent, problem, wakeFd_);
        lock.lock();
        // Looked at again, because a stop may have come while the lock was released. The
        // connection is then finished below instead of being handed over.
        if (ready && !stop_ && !stopping_) {
            conn_ = conn;
            lostSaid_ = false;
            // Has Tend refresh the claims at once, as none was refreshed during the outage.
            beatDue_ = true;
            notices_.push_back(Format(MessageCapacity, "Database reachable again: %zu waiting rows sent.", sent));
            continue;
        }
        if (fatal) {
            // Trying again cannot help until the program is updated, so the keeper makes no
            // further attempts.
            fatal_ = true;
            notices_.push_back(problem);
        }
        lock.unlock();
        PQfinish(conn);
        if (!problem.empty()) LogWrite(LogDebug, "Database: %s", problem.c_str());
        lock.lock();
        // The pause between two attempts; a stop cuts it short.
        wake_.wait_for(lock, std::chrono::milliseconds(ReconnectMs), [this] { return stop_ || stopping_; });
    }
}

// Meant to be called again and again: it does nothing until the next heartbeat is due. One
// statement refreshes all claims of this station, which keeps other stations from taking them for
// abandoned.
void StationDatabase::Tend() {
    PGconn* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!conn_ || stopping_) return;
        conn = conn_;
        if (beatDue_) nextBeat_ = Clock::now();
        beatDue_ = false;
    }
    if (Clock::now() < nextBeat_) return;
    // Set before the statement runs, so a slow database does not bring the beats closer together.
    nextBeat_ = Clock::now() + std::chrono::seconds(ClaimBeatSeconds);
    std::string error;
    Limit limit = LoopLimit(false);
    if (!Run(conn, "UPDATE tarnwick_claims SET heartbeat = now() WHERE station = $1", {station_}, error, limit))
        Drop(error, limit);
}

// A connection already in place is kept, so Commit can still store the last rows; a lost one is
// not replaced.
void StationDatabase::Stopping() { StopKeeper(true); }

// In one transaction, looks for a finished copy, removes an expired claim and tries to insert its
// own. Without a connection the claim is returned as it was created.
Claim StationDatabase::ClaimSerial(const std::string& serial, const std::string& port) {
    Claim claim;
    if (serial.empty()) {
        claim.outcome = Claim::NoSerial;
        return claim;
    }
    PGconn* conn = Connection();
    if (!conn) return claim;
    std::string error;
    Result done, taken;
    Limit limit = LoopLimit(true);
    const std::vector<std::string> key{serial, imageSha256_};
    // Without the lock, another station could commit between the two looks: this one would find no
    // finished row, then no claim either, and write the stick again.
    bool ok = Run(conn, "BEGIN", {}, error, limit) && Run(conn, SerialLock, key, error, limit) &&
              Run(conn,
                  "SELECT station, extract(epoch FROM time) FROM tarnwick_copies WHERE serial = $1 AND image_sha256 = "
                  "$2 AND result = 'Done' ORDER BY time LIMIT 1",
                  key, done, error, limit);
    if (ok && done.Rows() > 0) {
        claim.outcome = Claim::AlreadyWritten;
        claim.station = Printable(done.Text(0, 0));
        claim.when = LocalTimeOf(std::atof(done.Text(0, 1).c_str()));
        ok = Run(conn, "COMMIT", {}, error, limit);
    } else if (ok) {
        // Expired claims go first, or a station that died would block its sticks for good. If
        // ClaimTimeoutSeconds were 60, a claim last refreshed 61 seconds ago would be removed and
        // one of 59 seconds would stay.
        ok = Run(conn,
                 "DELETE FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2 AND heartbeat < now() - $3 * "
                 "interval '1 second'",
                 {serial, imageSha256_, std::to_string(ClaimTimeoutSeconds)}, error, limit) &&
             Run(conn,
                 "INSERT INTO tarnwick_claims (serial, image_sha256, station, port) VALUES ($1, $2, $3, $4) ON "
                 "CONFLICT DO NOTHING RETURNING station",
                 {serial, imageSha256_, station_, port}, taken, error, limit);
        // RETURNING gives a row only when the insert took place, so no row means the claim is
        // held, possibly by this same station.
        if (ok && taken.Rows() == 0) {
            Result holder;
            ok = Run(conn, "SELECT station FROM tarnwick_claims WHERE serial = $1 AND image_sha256 = $2", key, holder,
                     error, limit);
            claim.outcome = Claim::BeingWritten;
            if (ok && holder.Rows() > 0) claim.station = Printable(holder.Text(0, 0));
        } else if (ok) {
            claim.outcome = Claim::Claimed;
        }
        ok = ok && Run(conn, "COMMIT", {}, error, limit);
    }
    // Whatever was found is discarded unless COMMIT succeeded too, so no claim is reported that
    // the database has not confirmed.
    if (!ok) {
        Drop(error, limit);
        claim = {};
        if (limit.stopped) claim.outcome = Claim::Stopped;
    }
    return claim;
}

// Appends one line, with spoolMutex_ held by the caller. True means the row has reached the disk,
// not just the system's cache.
bool StationDatabase::SpoolRow(const CopyRow& row) {
    const int fd = ::open(spoolPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat info {};
    // An empty file may have just been created, and its name is secure only once the folder is
    // synced as well; later rows need no such sync.
    const bool fresh = ::fstat(fd, &info) == 0 && info.st_size == 0;
    const auto fields = SpoolFieldsOf(row, row.line.imageSha256);
    std::string line = CsvField(fields[0]);
    for (size_t i = 1; i < fields.size(); ++i) line += "," + CsvField(fields[i]);
    const bool done = platform::WriteAll(fd, line + "\n") && ::fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (done && fresh) platform::SyncFolderOf(spoolPath_);
    errno = error;
    return done;
}

// True when the row is stored in the database or, with `spooled` set, in the spool; false when
// neither worked.
bool StationDatabase::Commit(const CopyRow& row, bool& spooled) {
    spooled = false;
    if (PGconn* conn = Connection()) {
        std::string error;
        Limit limit = LoopLimit(false);
        // A false here can also mean that the row was stored and just the answer was lost.
        // Spooling it under the same key is then harmless.
        if (Insert(conn, row, error, limit)) return true;
        Drop(error, limit);
    }
    spooled = true;
    // Keeps the append from falling between DropSent's read of the file and its rename, which
    // would lose the row.
    std::lock_guard<std::mutex> spool(spoolMutex_);
    return SpoolRow(row);
}

// Hands over the waiting notices and empties the list, so each is given out once.
std::vector<std::string> StationDatabase::Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(notices_);
    return out;
}

// The keeper is joined before conn_ is taken, since it may still put a connection there until it
// ends. A second call, as from the destructor, finds nothing left to do.
void StationDatabase::Close() {
    StopKeeper(false);
    if (keeper_.joinable()) keeper_.join();
    PGconn* conn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(conn, conn_);
    }
    PQfinish(conn);
}

}  // namespace tarnwick::cli

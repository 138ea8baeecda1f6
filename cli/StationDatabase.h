// The record that every station of a production line shares: a PostgreSQL
// database reached through libpq. Each drive that ends is one row of
// tarnwick_copies, committed before the station counts the drive; a serial
// about to be written is claimed first, so that of two stations given the
// same stick at the same moment exactly one writes it.
//
// While the database cannot be reached the station goes on: each row waits
// in a spool file (one CSV line, fdatasync'ed) and is sent when a connection
// is made again. Every row carries a key of its own, and the database keeps
// the first row of a key only: a row sent and then sent again from the spool
// (a crash between the two) is stored once.
//
// One thread makes connections; the station's loop asks its questions,
// commits its rows and keeps its claims alive on the connection that thread
// made, and holds no lock while it waits on the database. Every exchange
// with the database has a time limit, and the loop's waits end early when
// the station is told to stop: a database that does not answer costs the
// station that time and no more (its rows wait in the spool). The tables and
// their schema version are in tarnwick-cli(1).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/StationRecord.h"

typedef struct pg_conn PGconn;

namespace tarnwick::cli {

// The schema this program makes and knows (tarnwick_schema.version).
inline constexpr int DatabaseSchemaVersion = 2;
// A claim is kept alive every ClaimBeatSeconds while its drive is written;
// one not renewed for ClaimTimeoutSeconds (its station died or lost the
// database) is released, and the serial can be written elsewhere.
inline constexpr int ClaimBeatSeconds = 10;
inline constexpr int ClaimTimeoutSeconds = 60;
// How often a lost connection is tried again.
inline constexpr int ReconnectMs = 1000;
// How long one exchange (a connection made, a claim, a row's commit) may
// take before the database counts as lost.
inline constexpr int DatabaseWaitMs = 5000;
// Once the station is stopping, how long an exchange may take.
inline constexpr int StoppingWaitMs = 1000;

// How long an exchange with the database may go on, and what ends it early.
struct ExchangeLimit;

// One row: the record's line and what the database adds.
struct CopyRow {
    std::string key;  // never the same for two rows
    RecordLine line;
    std::string station;
};

struct Claim {
    // Stopped: the station was told to stop while it asked.
    enum Outcome { Claimed, AlreadyWritten, BeingWritten, Unreachable, NoSerial, Stopped } outcome = Unreachable;
    std::string station;  // where it was written or is being written
    std::string when;     // "2026-12-31 10:22", local time, for AlreadyWritten
};

// 32 hexadecimal digits from the kernel's random source.
std::string NewRowKey();
// The spool's file: in $STATE_DIRECTORY (as systemd's StateDirectory= gives
// it) or /var/lib/tarnwick, named after the station and the database.
std::string SpoolPath(const std::string& station, const std::string& conninfo);

class StationDatabase {
public:
    ~StationDatabase();

    // Opens the spool and makes the first connection; the schema is made or
    // checked on it. Empty when the station can go on (the database may
    // still be unreachable: Notices() says so), else why it cannot.
    // `stopFd`: readable once the station has been told to stop.
    std::string Open(const std::string& conninfo, const std::string& station, const std::string& imageSha256,
                     const std::string& spoolPath, int stopFd = -1);
    // The calls below are the station loop's.
    // Whether `serial` may be written here: no Done row for this image at
    // any station and no live claim of another; if so it is claimed. A stop
    // while it waits ends it at once (Stopped).
    Claim ClaimSerial(const std::string& serial, const std::string& port);
    // Commits the row (the serial's claim released with it), or when that
    // cannot be done spools it. False only when neither could be done;
    // `spooled` tells which. A stop while it waits leaves the database
    // StoppingWaitMs more.
    bool Commit(const CopyRow& row, bool& spooled);
    // On each pass of the loop: the claims kept alive when it is time.
    void Tend();
    // The station stops: no connection is made any more, and each exchange
    // has StoppingWaitMs at most.
    void Stopping();
    // The lines for the terminal since the last call: the database lost
    // (once a loss) and back.
    std::vector<std::string> Notices();
    const std::string& Spool() const { return spoolPath_; }
    void Close();

private:
    void Keeper();
    PGconn* Connect(std::string& error, int cancel) const;
    std::string SetUpSchema(PGconn* conn, int cancel) const;
    bool SendSpool(PGconn* conn, size_t& sent, std::string& error, int cancel);
    bool Insert(PGconn* conn, const CopyRow& row, std::string& error, ExchangeLimit& limit) const;
    bool SpoolRow(const CopyRow& row);
    bool DropSent(size_t length, std::string& error);
    PGconn* Connection();
    ExchangeLimit LoopLimit(bool endsOnStop);
    void Drop(const std::string& error, const ExchangeLimit& limit);  // the loop's connection
    void Unreachable(const std::string& error);                       // with mutex_ held
    void StopKeeper(bool stopping);

    std::string conninfo_;
    std::string station_;
    std::string imageSha256_;
    std::string spoolPath_;
    int stopFd_ = -1;
    int wakeFd_ = -1;  // written once: the keeper's waits on the database end
    std::chrono::steady_clock::time_point nextBeat_{};  // the loop's

    // Held for moments only, never across an exchange with the database.
    std::mutex mutex_;  // conn_, notices_, lostSaid_, beatDue_, stopping_, stop_, fatal_
    std::condition_variable wake_;
    PGconn* conn_ = nullptr;  // the loop's; the keeper only fills it when empty
    bool lostSaid_ = false;
    bool beatDue_ = false;   // a new connection: its claims may be old
    bool stopping_ = false;  // no connection is made any more
    bool stop_ = false;
    bool fatal_ = false;  // a schema this program does not know: no connection is tried again
    std::vector<std::string> notices_;
    std::mutex spoolMutex_;  // the spool file, between the loop's rows and the keeper's sending
    std::thread keeper_;
};

}  // namespace tarnwick::cli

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
// One thread makes connections and keeps the station's claims alive; the
// station's loop asks its questions and commits its rows on the connection
// that thread made. The tables and their schema version are in
// tarnwick-cli(1).
#pragma once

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

// One row: the record's line and what the database adds.
struct CopyRow {
    std::string key;  // never the same for two rows
    RecordLine line;
    std::string station;
};

struct Claim {
    enum Outcome { Claimed, AlreadyWritten, BeingWritten, Unreachable, NoSerial } outcome = Unreachable;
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
    std::string Open(const std::string& conninfo, const std::string& station, const std::string& imageSha256,
                     const std::string& spoolPath);
    // Whether `serial` may be written here: no Done row for this image at
    // any station and no live claim of another; if so it is claimed.
    Claim ClaimSerial(const std::string& serial, const std::string& port);
    // Commits the row (the serial's claim released with it), or when that
    // cannot be done spools it. False only when neither could be done;
    // `spooled` tells which.
    bool Commit(const CopyRow& row, bool& spooled);
    // The lines for the terminal since the last call: the database lost
    // (once a loss) and back.
    std::vector<std::string> Notices();
    const std::string& Spool() const { return spoolPath_; }
    void Close();

private:
    void Keeper();
    PGconn* Connect(std::string& error) const;
    std::string SetUpSchema(PGconn* conn) const;
    bool SendSpool(PGconn* conn, size_t& sent, std::string& error);
    bool Insert(PGconn* conn, const CopyRow& row, std::string& error) const;
    bool SpoolRow(const CopyRow& row);
    void Lost(const std::string& error);  // with mutex_ held
    void Beat();

    std::string conninfo_;
    std::string station_;
    std::string imageSha256_;
    std::string spoolPath_;

    std::mutex mutex_;  // conn_, notices_, the spool, lostSaid_
    std::condition_variable wake_;
    PGconn* conn_ = nullptr;
    bool lostSaid_ = false;
    bool stop_ = false;
    bool fatal_ = false;  // a schema this program does not know: no connection is tried again
    std::vector<std::string> notices_;
    std::thread keeper_;
};

}  // namespace tarnwick::cli

/*
 * Carries the state of a production line through a PostgreSQL database. At a station, Publish
 * leaves rows in a map and a thread of the publisher's own writes them, beats and notifies; at the
 * line's server, WatchLine listens, reads the tables into one JSON event and passes it on when it
 * differs from the last. Each side has one connection, drops it when it fails and makes a new one.
 * The station's thread and its callers share only the Shared struct, whose mutex guards the
 * waiting rows and the stop and ended flags.
 */
#include "cli/LineRecord.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/Text.h"
#include "log/Log.h"

namespace tarnwick::cli {

namespace {

using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

std::optional<Rows> Ask(PGconn* conn, const char* sql, const std::vector<std::string>& parameters = {});

PGconn* ConnectTo(const std::string& conninfo, const char* name) {
    // libpq takes these in order and a later one wins: dbname is expanded as a connection string
    // because of the final 1, so a connect_timeout in it replaces the 5 seconds given first.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"5", name, conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    // The day and the times the line shows are UTC's, as the record's.
    if (PQstatus(conn) == CONNECTION_OK && Ask(conn, "SET TIME ZONE 'UTC'")) return conn;
    LogWrite(LogDebug, "Line: no connection: %s", Printable(PQerrorMessage(conn)).c_str());
    PQfinish(conn);
    return nullptr;
}

// The answer's rows as texts (NULL as ""), or nothing when the statement
// failed.
std::optional<Rows> Ask(PGconn* conn, const char* sql, const std::vector<std::string>& parameters) {
    // The pointers borrow the caller's strings, which outlive the call. No types are given, so the
    // server infers them from the statement, and the final 0 asks for the answer as text.
    std::vector<const char*> values;
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    PGresult* result = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                    nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    std::optional<Rows> rows;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // A statement without rows, such as SET or INSERT, gives an empty list here, so has_value
        // tells success and not whether rows came.
        rows.emplace();
        for (int row = 0; row < PQntuples(result); ++row) {
            auto& fields = rows->emplace_back();
            for (int column = 0; column < PQnfields(result); ++column) fields.emplace_back(PQgetvalue(result, row, column));
        }
    } else {
        LogWrite(LogDebug, "Line: %s", Printable(PQresultErrorMessage(result)).c_str());
    }
    PQclear(result);
    return rows;
}

Json NumberOrNull(const std::string& text) { return text.empty() ? Json() : Json(std::strtod(text.c_str(), nullptr)); }

}  // namespace

namespace {

// The rows waiting, the heartbeat when it is due, and one notification.
bool Send(LinePublisher::Shared& shared, PGconn* conn, bool beat) {
    std::map<std::string, SlotRow> rows;
    {
        // The map is taken whole, so that the lock is not held while the database answers and
        // Publish can go on.
        std::lock_guard<std::mutex> lock(shared.mutex);
        rows.swap(shared.waiting);
    }
    bool ok = true;
    // A row leaves the map only after its statement succeeded; the one that failed and those
    // behind it are still there to go back.
    for (auto it = rows.begin(); ok && it != rows.end(); it = rows.erase(it)) {
        const SlotRow& r = it->second;
        // A percent of 45.67 goes as "45.7"; a rate of -1 goes as "", which NULLIF turns into
        // NULL.
        ok = Ask(conn,
                 "INSERT INTO tarnwick_slots (station, port, slot, serial, phase, percent, rate, status, updated) "
                 "VALUES ($1, $2, $3, $4, $5, $6::numeric, NULLIF($7, '')::numeric, $8, now()) "
                 "ON CONFLICT (station, port) DO UPDATE SET slot = EXCLUDED.slot, serial = EXCLUDED.serial, "
                 "phase = EXCLUDED.phase, percent = EXCLUDED.percent, rate = EXCLUDED.rate, "
                 "status = EXCLUDED.status, updated = now()",
                 {shared.station, r.port, r.slot, r.serial, r.phase, Format(32, "%.1f", r.percent),
                  r.rate < 0 ? std::string() : Format(32, "%.2f", r.rate), r.status})
                 .has_value();
        if (!ok) break;
    }
    if (ok && beat)
        ok = Ask(conn,
                 "INSERT INTO tarnwick_stations (station, image, heartbeat) VALUES ($1, $2, now()) "
                 "ON CONFLICT (station) DO UPDATE SET image = EXCLUDED.image, heartbeat = now()",
                 {shared.station, shared.image})
                 .has_value();
    // Comes after the rows are stored, since a listener reads the tables when the channel speaks;
    // outside a transaction each statement is committed by itself before the next.
    if (ok) ok = Ask(conn, "SELECT pg_notify($1, $2)", {LineChannel, shared.station}).has_value();
    if (!ok) {
        // What was not sent waits again, unless a later row of its port came.
        std::lock_guard<std::mutex> lock(shared.mutex);
        for (auto& [port, row] : rows) shared.waiting.emplace(port, std::move(row));
    }
    return ok;
}

void PublishLoop(const std::shared_ptr<LinePublisher::Shared>& state) {
    LinePublisher::Shared& shared = *state;
    PGconn* conn = nullptr;
    bool cleared = false;
    auto nextBeat = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.wake.wait_until(lock, std::min(nextBeat, Clock::now() + std::chrono::seconds(1)),
                                   [&] { return shared.stop || (conn && !shared.waiting.empty()); });
            if (shared.stop) break;
        }
        if (!conn) {
            conn = ConnectTo(shared.conninfo, "tarnwick-station-line");
            // A station starting anew starts with no tiles; one that lost
            // the database keeps those it had.
            if (conn && !cleared) {
                cleared = Ask(conn, "DELETE FROM tarnwick_slots WHERE station = $1", {shared.station}).has_value();
                // Without the delete, tiles of an earlier run would stand beside the new ones, so
                // the connection is dropped and the step tried again with the next.
                if (!cleared) {
                    PQfinish(conn);
                    conn = nullptr;
                }
            }
            if (!conn) continue;
            nextBeat = Clock::now();
        }
        const bool beat = Clock::now() >= nextBeat;
        if (!Send(shared, conn, beat)) {
            PQfinish(conn);
            conn = nullptr;
            continue;
        }
        if (beat) nextBeat = Clock::now() + std::chrono::seconds(LineBeatSeconds);
    }
    if (conn) PQfinish(conn);
    // ended is set only when the connection is closed, so that Close can join after it without
    // waiting for the database.
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.ended = true;
    shared.wake.notify_all();
}

}  // namespace

void LinePublisher::Open(const std::string& conninfo, const std::string& station, const std::string& image) {
    shared_->conninfo = conninfo;
    shared_->station = station;
    shared_->image = image;
    // The thread gets its own copy of the shared_ptr, and the three texts are written before it
    // starts, which is why it reads them without the lock.
    thread_ = std::thread(PublishLoop, shared_);
}

void LinePublisher::Publish(const SlotRow& row) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A port's earlier row that has not gone yet is replaced: rows at 10, 20 and 30 percent during
    // an outage leave one, that of 30.
    shared_->waiting[row.port] = row;
    shared_->wake.notify_all();
}

void LinePublisher::Close() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    const bool ended =
        shared_->wake.wait_for(lock, std::chrono::milliseconds(LineCloseMs), [&] { return shared_->ended; });
    lock.unlock();
    // A thread held up in the database keeps the state it shares alive.
    if (ended) thread_.join();
    else thread_.detach();
}

namespace {

// The whole line now, or nothing when it cannot be read.
std::optional<Json> ReadLine(PGconn* conn) {
    // The boolean comes back as "t" or "f" in text form. The age is reckoned by the database's
    // clock, which also wrote the heartbeats, so the stations' own clocks do not matter.
    const auto stations = Ask(conn,
                              "SELECT station, image, to_char(heartbeat, 'YYYY-MM-DD HH24:MI:SS'), "
                              "extract(epoch FROM now() - heartbeat) > $1 FROM tarnwick_stations ORDER BY station",
                              {std::to_string(LineGoneSeconds)});
    const auto slots = Ask(conn,
                           "SELECT station, port, slot, serial, phase, percent, rate, status FROM tarnwick_slots "
                           "ORDER BY station, port");
    const auto counts = Ask(conn,
                            "SELECT station, result, count(*) FROM tarnwick_copies "
                            "WHERE time >= date_trunc('day', now()) GROUP BY station, result");
    const auto failures = Ask(conn,
                              "SELECT station, to_char(time, 'HH24:MI:SS'), serial, "
                              "CASE WHEN slot <> '' THEN 'Slot ' || slot ELSE port END, status FROM tarnwick_copies "
                              "WHERE result = 'Failed' AND time >= date_trunc('day', now()) ORDER BY time DESC, id DESC "
                              "LIMIT 100");
    if (!stations || !slots || !counts || !failures) return std::nullopt;
    Json list = Json::array();
    for (const auto& s : *stations) {
        Json station = {{"station", s[0]}, {"image", s[1]},    {"heartbeat", s[2]}, {"gone", s[3] == "t"},
                        {"done", 0},       {"failed", 0},      {"aborted", 0},      {"skipped", 0},
                        {"slots", Json::array()}};
        static const std::pair<const char*, const char*> results[] = {
            {"Done", "done"}, {"Failed", "failed"}, {"Aborted", "aborted"}, {"Skipped", "skipped"}};
        // A station with no copies of a kind today has no row for it and keeps the 0 set above:
        // rows of Done 12 and Failed 1 give done 12, failed 1, aborted 0 and skipped 0.
        for (const auto& c : *counts)
            for (const auto& [result, field] : results)
                if (c[0] == s[0] && c[1] == result) station[field] = std::atoll(c[2].c_str());
        for (const auto& t : *slots)
            if (t[0] == s[0])
                station["slots"].push_back({{"port", t[1]},
                                            {"slot", t[2].empty() ? Json() : Json(t[2])},
                                            {"serial", t[3].empty() ? Json() : Json(t[3])},
                                            {"phase", t[4]},
                                            {"percent", NumberOrNull(t[5])},
                                            {"rate", NumberOrNull(t[6])},
                                            {"status", t[7]}});
        list.push_back(std::move(station));
    }
    Json failed = Json::array();
    for (const auto& f : *failures)
        failed.push_back({{"station", f[0]}, {"time", f[1]}, {"serial", f[2]}, {"where", f[3]}, {"status", f[4]}});
    return Json{{"event", "line"}, {"reachable", true}, {"stations", list}, {"failures", failed}};
}

}  // namespace

void WatchLine(const std::string& conninfo, const std::function<bool()>& stop,
               const std::function<void(const Json&)>& changed) {
    PGconn* conn = nullptr;
    Json last;
    auto nextRead = Clock::now();
    while (!stop()) {
        if (!conn) {
            conn = ConnectTo(conninfo, "tarnwick-line");
            if (conn && !Ask(conn, (std::string("LISTEN ") + LineChannel).c_str())) {
                PQfinish(conn);
                conn = nullptr;
            }
            if (!conn) {
                // Told once an outage: after this event last says unreachable, and further failed
                // tries stay silent until a line has been read.
                if (last.is_null() || last.value("reachable", false)) {
                    last = Json{{"event", "line"}, {"reachable", false}, {"stations", Json::array()},
                                {"failures", Json::array()}};
                    changed(last);
                }
                pollfd none{};
                ::poll(&none, 0, 1000);
                continue;
            }
            nextRead = Clock::now();
        }
        // Waits a quarter of a second at most, so that stop is asked again soon even on a quiet
        // channel.
        pollfd socket{PQsocket(conn), POLLIN, 0};
        ::poll(&socket, 1, 250);
        bool notified = false;
        if (PQconsumeInput(conn) == 0) {
            PQfinish(conn);
            conn = nullptr;
            continue;
        }
        // The notifications at hand are all drained, so that a burst costs one read. Those that
        // came in with the answers of the last read are queued in libpq already and found here
        // without new bytes on the socket.
        while (PGnotify* notify = PQnotifies(conn)) {
            notified = true;
            PQfreemem(notify);
        }
        if (!notified && Clock::now() < nextRead) continue;
        // Set before the read, so that a read that fails for want of tables is tried again after 5
        // seconds or at the next notification.
        nextRead = Clock::now() + std::chrono::seconds(LineBeatSeconds);
        std::optional<Json> line = ReadLine(conn);
        if (!line) {
            // Tables a station has not made yet, or the connection lost.
            if (PQstatus(conn) != CONNECTION_OK) {
                PQfinish(conn);
                conn = nullptr;
            }
            continue;
        }
        if (*line != last) {
            last = *line;
            changed(last);
        }
    }
    if (conn) PQfinish(conn);
}

}  // namespace tarnwick::cli

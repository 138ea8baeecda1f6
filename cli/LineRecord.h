// The production line seen live through the shared record: each station
// with --database publishes its slots (tarnwick_slots: one row a port, its
// stick's phase, percent and rate) and its heartbeat (tarnwick_stations)
// and NOTIFYs tarnwick_line; the line's server LISTENs and reads the whole
// line again at every notification, so that a change reaches its page at
// once, without polling.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cli/ProgressEvents.h"

typedef struct pg_conn PGconn;

namespace tarnwick::cli {

// The channel the stations notify and the line listens on.
inline constexpr const char* LineChannel = "tarnwick_line";
// How often a station beats; one silent for LineGoneSeconds is gone.
inline constexpr int LineBeatSeconds = 5;
inline constexpr int LineGoneSeconds = 30;

// A slot's row as the station publishes it.
struct SlotRow {
    std::string port;  // the USB port, else the device: the row's key at its station
    std::string slot;
    std::string serial;
    std::string phase;
    double percent = 0;
    double rate = -1;  // below 0: none
    std::string status;
};

// The station's side: a connection and a thread of its own, so that the
// station's loop never waits for the database. Rows waiting are kept one a
// port, the latest; while the database is away they wait and the latest
// goes when it is back. The line is told at best: a database that stops
// answering holds up the station's end for LineCloseMs at most, the thread
// then left to end on its own.
inline constexpr int LineCloseMs = 2000;

class LinePublisher {
public:
    struct Shared {
        std::string conninfo;
        std::string station;
        std::string image;
        std::mutex mutex;
        std::condition_variable wake;
        std::map<std::string, SlotRow> waiting;
        bool stop = false;
        bool ended = false;  // the thread has let go of everything
    };

    ~LinePublisher() { Close(); }
    void Open(const std::string& conninfo, const std::string& station, const std::string& image);
    void Publish(const SlotRow& row);
    void Close();

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

// The line's side: LISTENs on its own connection and calls `changed` with
// the line's state as one "line" event whenever it differs from the last
// one told: at each notification, and every LineBeatSeconds for the
// stations that fall silent. Runs until `stop` returns true.
void WatchLine(const std::string& conninfo, const std::function<bool()>& stop,
               const std::function<void(const Json&)>& changed);

}  // namespace tarnwick::cli

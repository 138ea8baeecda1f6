// The station's own page, served read-only over HTTP (cpp-httplib): "/" a
// page of one tile per slot that follows "/events", the feed's JSON events
// as Server-Sent Events, and "/status.json", the feed's state now. Nothing
// can be done through it, and it shows what the events show: no connection
// string, no path but the image's name.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cli/ProgressEvents.h"

namespace httplib {
class Server;
}

namespace tarnwick::cli {

// The pages themselves: one HTML text each with its style and script,
// nothing fetched from elsewhere. The line's page follows its "line"
// events as the station's follows the station's.
extern const char* const StationPageHtml;
extern const char* const LinePageHtml;

class StationPage {
public:
    // `html`: the page served at "/".
    StationPage(EventFeed& feed, const char* html = StationPageHtml);
    ~StationPage();

    // Listens on host:port (port 0: one the system picks) and serves on a
    // thread of its own. Empty when it serves, else why not.
    std::string Start(const std::string& host, int port);
    // "http://127.0.0.1:8080/".
    std::string Address() const { return address_; }
    // Closes the feed's watchers (they send what is left) and the server.
    void Stop();

private:
    EventFeed& feed_;
    const char* html_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};  // the server's loop has ended
    std::string address_;
};

}  // namespace tarnwick::cli

#include "cli/StationPage.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarnwick::cli {

namespace {

// Watchers of /events at once; the pool has room for them and for the
// page's and the state's requests beside them.
constexpr size_t MostWatchers = 16;
constexpr size_t ServerThreads = MostWatchers + 8;
// A comment line this often keeps a quiet stream open through proxies and
// finds a watcher gone.
constexpr auto Heartbeat = std::chrono::seconds(5);

}  // namespace

StationPage::StationPage(EventFeed& feed, const char* html) : feed_(feed), html_(html) {}

StationPage::~StationPage() { Stop(); }

std::string StationPage::Start(const std::string& host, int port) {
    server_ = std::make_unique<httplib::Server>();
    httplib::Server& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(ServerThreads); };
    server.set_keep_alive_timeout(1);  // an idle connection holds up the stop no longer
    // The page runs its own inline script and style and talks to this
    // server alone.
    server.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
         "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(html_, "text/html; charset=utf-8");
    });
    server.Get("/status.json", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(feed_.Status(), "application/json");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<EventFeed::Watcher> watcher = feed_.Watch(MostWatchers);
        if (!watcher) {
            response.status = 503;
            response.set_header("Retry-After", "10");
            response.set_content("Too many watchers.\n", "text/plain");
            return;
        }
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, watcher](size_t, httplib::DataSink& sink) {
                std::string line;
                bool closed = false;
                if (feed_.Next(watcher, Heartbeat, line, closed)) {
                    const std::string data = "data: " + line + "\n\n";
                    return sink.write(data.data(), data.size());
                }
                if (closed) {
                    sink.done();
                    return true;
                }
                return sink.write(": \n\n", 3);
            },
            [this, watcher](bool) { feed_.Forget(watcher); });
    });

    errno = 0;
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        const int error = errno;
        server_.reset();
        return "Cannot serve the station's page on " + host + ":" + std::to_string(port) +
               (error ? std::string(" (") + std::strerror(error) + ")" : std::string()) + ".";
    }
    address_ = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(bound) + "/";
    ended_ = false;
    thread_ = std::thread([this, &server] {
        server.listen_after_bind();
        ended_ = true;
    });
    // Until it listens a stop would not reach it.
    while (!server.is_running() && !ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

void StationPage::Stop() {
    feed_.Close();
    if (!server_) return;
    // The watchers are given their last events (the server stops sending
    // once it stops), a watcher that does not read them not waited for long.
    feed_.WaitForWatchers(std::chrono::seconds(2));
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace tarnwick::cli

/*
 * Runs the line's server in the calling thread: the record is watched until a stop signal, and
 * each state told goes through the feed to the page and, with --json, to standard output.
 */
#include "cli/Line.h"

#include <signal.h>

#include "cli/CliRun.h"
#include "cli/LineRecord.h"
#include "cli/StationPage.h"
#include "log/Log.h"

namespace tarnwick::cli {

int RunLine(const Command& command, Printer& printer) {
    std::function<void(const std::string&)> out;
    if (command.json) out = [&printer](const std::string& line) { printer.JsonLine(line); };
    EventFeed feed(std::move(out));
    StationPage page(feed, LinePageHtml);
    if (command.httpPort >= 0) {
        if (std::string problem = page.Start(command.httpHost, command.httpPort); !problem.empty()) {
            LogText(LogNormal, problem);
            return ExitUsage;
        }
        LogWrite(LogNormal, "The line's page: %s", page.Address().c_str());
    }
    const sigset_t stops = StopSignals();
    // A zero timeout makes sigtimedwait a mere look: it takes a pending stop signal or returns at
    // once.
    const timespec now{};
    WatchLine(
        command.database, [&] { return sigtimedwait(&stops, nullptr, &now) > 0; },
        [&](const Json& line) { feed.Publish(line); });
    LogWrite(LogNormal, "The line's page stops.");
    page.Stop();
    return ExitDone;
}

}  // namespace tarnwick::cli

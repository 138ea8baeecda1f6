// tarnwick-cli line: the production line's page, from the record its
// stations share.
#pragma once

#include "cli/CliCommand.h"
#include "cli/Printer.h"

namespace tarnwick::cli {

// Serves the line until a stop signal (blocked in every thread, as the
// command line's start-up leaves them).
int RunLine(const Command& command, Printer& printer);

}  // namespace tarnwick::cli

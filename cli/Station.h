// tarnwick-cli station: a duplication station. It waits for USB drives to be
// plugged in and writes the image to each one that arrives, side by side (up
// to 32 at once), each with its own run of the write job; it counts the
// copies and keeps a record by serial number.
//
// How the drives share the run: the station keeps one table of records for
// its whole life and RunState stays Running throughout. An arriving drive
// takes a free record, and the write job's set-up is called for that record
// alone (the only one selected), so it starts one worker that begins at once.
// The image is made ready once for them all while its file is unchanged: a
// raw image's digests are taken once, a compressed one is decoded once into
// one spill file that every later stick reads at its own pace.
// Discovery fills the process-wide drive table as usual, passing over the
// disks the station has seen already; the station only reads it, to decide
// which drives are eligible and new. Identities (device number and disk
// sequence) tell a new drive from one seen before: a stick pulled and
// plugged in again, or a medium changed, is new.
#pragma once

#include <string>
#include <vector>

#include "cli/CliCommand.h"
#include "cli/Printer.h"

namespace tarnwick::cli {

// How long a drive's events must have been quiet (its partitions settled)
// before it is looked at.
inline constexpr int StationSettleMs = 40;

// "3 of 20 copies done, 1 failed, 2 running"; without a number of copies
// "3 copies done, 1 failed, 2 running". Aborted drives are told apart once
// there are any. Failed drives still in named slots are named: "1 failed:
// slot 7", "3 failed: slots 2, 7 and 12".
std::string CountText(unsigned done, unsigned copies, unsigned failed, unsigned aborted, unsigned running,
                      const std::vector<std::string>& failedSlots = {});

// The station, once the command line's start-up is done (stop signals
// blocked in every thread, root, the log): it takes the stop signals on a
// thread of its own and runs until its copies are done or it is stopped.
int RunStation(const Command& command, Printer& printer);

}  // namespace tarnwick::cli

// The window's side of the helper's messages: the `run` it sends, and what
// it reads from the helper's: the drives of a `drives` message, a drive's
// phase, a `log` line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/JobOptions.h"
#include "drives/DriveTable.h"
#include "helper/protocol/Messages.h"

namespace tarnwick {

// The `run` of the confirmed run: the selected drives by identity, the
// options, and an image's path made absolute (an address as it is).
nlohmann::json RunMessage(const JobOptions& options, const DriveTable& table);

// Whether a slot the helper names is one of the table's.
bool ValidSlot(int slot);

// The status a drive's record takes for the phase the helper tells.
DriveStatus StatusOf(helper::DrivePhase phase);

// Refills `table` from a `drives` message: every listed drive in the slot
// the helper gave it, with its identity and partitions. Entries that are
// not drives are skipped. Every record's tree lines must be forgotten first.
void TakeListedDrives(const nlohmann::json& drives, DriveTable& table);
// Whether `entry` of a `drives` message is the disk of `record`: same
// node, device number, disk sequence, size and serial.
bool SameListedDrive(const nlohmann::json& entry, const DriveRecord& record);
// The record an entry of a `drives` message describes (its partitions).
void ReadListedDrive(const nlohmann::json& entry, DriveRecord& record);

// A log line without the "12.34s - " its own log put before it.
std::string WithoutTimePrefix(const std::string& line);
// The line of a `log` message, as this process logs it.
std::string LogLineOf(const nlohmann::json& message);

}  // namespace tarnwick

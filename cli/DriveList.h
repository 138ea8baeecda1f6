// The eligible drives as `tarnwick-cli list` prints them.
#pragma once

#include <string>

#include "drives/SlotNames.h"
#include "drives/DriveTable.h"

namespace tarnwick::cli {

// For people: each drive's tree line under its number and path, then its
// partitions; a line that says so when there is no eligible drive.
std::string DriveListText(const DriveTable& table, const SlotNames& slots = {});

// For scripts: one JSON array of drives (empty when there is none).
std::string DriveListJson(const DriveTable& table, const SlotNames& slots = {});

// `text` as a JSON string, quotes included; bytes that are not UTF-8
// become U+FFFD.
std::string JsonString(const std::string& text);

}  // namespace tarnwick::cli

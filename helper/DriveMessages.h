// The drives as the helper's messages carry them: the list its discovery
// made, and the drives a run names, found again only among those listed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "drives/DriveTable.h"

namespace tarnwick::helper {

// Every listed drive with its identity, its tree texts and its partitions.
nlohmann::json DriveListMessage(const DriveTable& table);

// Marks `selected` on exactly the records that `drives` names (each by
// "device" and "diskSequence", as the last list gave them). Empty when all
// were found; else the refusal, nothing selected.
std::string SelectListedDrives(DriveTable& table, const nlohmann::json& drives);

}  // namespace tarnwick::helper

// What each of the four actions calls itself and which options it offers.
#pragma once

#include "common/ProcessState.h"

namespace tarnwick {

struct ActionRow {
    const char* actionName;  // also used in log lines and progress texts
    const char* step3Text;
    const char* step4Text;
    bool verifyEnabled;
    bool verifyChecked;
    bool extendEnabled;
    bool extendChecked;
    bool bootOnlyEnabled;
    bool bootOnlyChecked;
    bool blockMapEnabled;  // "Use block map when found"
    bool blockMapChecked;
    bool capacityEnabled;  // "Check real capacity first"
    bool capacityChecked;
};

const ActionRow& ActionTable(ActionType action);
inline const char* ActionName(ActionType action) { return ActionTable(action).actionName; }

// "write", "create", "zero", "reformat": the action as the command line and
// the helper's messages name it.
inline const char* ActionWord(ActionType action) {
    switch (action) {
        case ActionType::Create: return "create";
        case ActionType::Zero: return "zero";
        case ActionType::Reformat: return "reformat";
        default: return "write";
    }
}

}  // namespace tarnwick

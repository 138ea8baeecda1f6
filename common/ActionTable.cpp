#include "common/ActionTable.h"

namespace tarnwick {

namespace {
const ActionRow rows[] = {
    {"Write", "Step 3: Select the image (.bin, .img or .iso) file to write to the USB drive(s)",
     "Step 4: Click the 'Write' button to begin...", true, true, true, false, false, false, true, true, true, false},
    {"Create",
     "Step 3: Select the location for the binary image file (.bin) that will be created from the USB drive(s)",
     "Step 4: Click the 'Create' button to begin...", true, true, false, false, false, false, false, false, false,
     false},
    {"Zero", "Step 3: Go to Step 4.", "Step 4: Click the 'Zero' button to begin...", false, false, false,
     false, true, false, false, false, true, false},
    {"Reformat", "Step 3: Go to Step 4.", "Step 4: Click the 'Reformat' button to begin...", false, false,
     false, false, false, false, false, false, true, false},
};
}  // namespace

const ActionRow& ActionTable(ActionType action) {
    auto index = static_cast<int>(action);
    if (index < 0 || index > 3) index = 0;
    return rows[index];
}

}  // namespace tarnwick

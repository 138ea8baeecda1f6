// The image file of a run: the one offered at start-up and the file dialogs
// of "&Browse".
#pragma once

#include <string>

#include <QString>
#include <QWidget>

#include "common/ProcessState.h"
#include "run/RunChecks.h"  // ImagePlaceholder

namespace tarnwick {

// The first .bin file of folder, else the first .img, else the first .iso
// (in the order the folder lists them, the extension in either case), as
// "folder/name"; the placeholder when there is none.
std::string DefaultImageFile(const std::string& folder);

// The save dialog (Create) or the open dialog (Write) over owner, starting
// in folder. The chosen path, or empty when the user cancelled.
QString ChooseImageFile(QWidget* owner, ActionType action, const std::string& folder);

}  // namespace tarnwick

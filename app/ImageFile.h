// The image file of a run: the one offered at start-up and the file dialogs
// of "&Browse".
#pragma once

#include <string>

#include <QMimeData>
#include <QString>
#include <QWidget>

#include "common/ProcessState.h"
#include "run/RunChecks.h"  // ImagePlaceholder

namespace tarnwick {

// The first .bin file of folder, else the first .img, else the first .iso
// (in the order the folder lists them, the extension in either case), as
// "folder/name"; the placeholder when there is none.
std::string DefaultImageFile(const std::string& folder);

// Whether folder is one of the system's program folders (/usr, /opt, /bin,
// /sbin, or inside one, under the root the platform layer is given): an
// installed program's neighbours are the system's files, never an image
// the user put beside it.
bool InSystemFolder(const std::string& folder);

// The image the file box offers at start-up: the one beside the program
// (DefaultImageFile) unless the program is installed in a system folder;
// the placeholder then.
std::string ImageBesideProgram(const std::string& programFolder);

// Where "&Browse" opens: the folder of the image named in the file box when
// that folder exists, else the user's Downloads folder when it exists, else
// the home folder.
std::string BrowseFolder(const QString& imagePath);

// The local file a drop onto the window carries (the first of its URLs), or
// empty when it carries none that is a regular file.
QString DroppedImageFile(const QMimeData* data);

// The save dialog (Create) or the open dialog (Write) over owner, starting
// in folder. The chosen path, or empty when the user cancelled.
QString ChooseImageFile(QWidget* owner, ActionType action, const std::string& folder);

}  // namespace tarnwick

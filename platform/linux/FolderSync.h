// A new file's name made durable: its folder flushed to the disk.
#pragma once

#include <string>

namespace tarnwick::platform {

// Flushes the folder that holds `path` (".", for a bare name), so that a
// file created or renamed there keeps its name after a power cut. Best
// effort: false with errno when the folder could not be flushed. The folder
// is opened with the user's rights (UserFiles).
bool SyncFolderOf(const std::string& path);

}  // namespace tarnwick::platform

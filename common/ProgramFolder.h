// Where the running program lies: the folder its log, help pages and the
// helper are looked for beside.
#pragma once

#include <string>

namespace tarnwick {

// The folder of the file that `link` points to (as a rule /proc/self/exe),
// no trailing slash ("/" for a file in the root). 0, or the errno of the
// failure with `folder` untouched (ENAMETOOLONG for a target that does not
// fit PATH_MAX, ENOENT for one without a '/').
int FolderOfLinkTarget(const char* link, std::string& folder);

// The running program's folder; empty when it cannot be told.
std::string RunningProgramFolder();

}  // namespace tarnwick

// Small readers for sysfs attribute files and links. Paths given here are
// already rooted (built with SysPath).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::platform {

// The file's text without its trailing newline (blank padding kept). False
// with errno when it cannot be read.
bool ReadSysfsText(const std::string& path, std::string& text);
// "8:17" -> makedev(8, 17).
bool ParseDevNumber(const std::string& text, dev_t& device);
// The canonical path; empty with errno when it cannot be resolved.
std::string RealPath(const std::string& path);
bool PathExists(const std::string& path);
// Names in a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> FolderNames(const std::string& path);

}  // namespace tarnwick::platform

/*
 * Finds the device number of a path by stat, cutting off the last component after each failure:
 * /a/b/c, then /a/b, /a and /. A relative path that runs out of slashes ends at the current
 * folder.
 */
#include "platform/linux/PathDevice.h"

#include <sys/stat.h>

namespace tarnwick::platform {

dev_t DeviceOfPath(const std::string& path) {
    std::string at = path;
    while (!at.empty()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) return st.st_dev;
        size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) {
            at = ".";
            struct stat here {};
            return ::stat(at.c_str(), &here) == 0 ? here.st_dev : 0;
        }
        at.erase(slash == 0 ? 1 : slash);
        if (at == "/") {
            struct stat root {};
            return ::stat("/", &root) == 0 ? root.st_dev : 0;
        }
    }
    return 0;
}

}  // namespace tarnwick::platform

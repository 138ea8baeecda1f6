/*
 * Tries two folders relative to the program's, in order; stat follows symbolic links, so a link to
 * a regular index.html counts.
 */
#include "app/window/HelpPage.h"

#include <sys/stat.h>

namespace tarnwick {

std::string FindHelpPage(const std::string& programFolder) {
    for (const char* folder : {"HELP/HTML", TARNWICK_HELP_FROM_PROGRAM}) {
        std::string page = programFolder + "/" + folder + "/index.html";
        struct stat info {};
        if (::stat(page.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return page;
    }
    return {};
}

}  // namespace tarnwick

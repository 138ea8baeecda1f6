// Where the help pages are: HELP/HTML beside the program (the build folder,
// a copied program), else the installed data folder, found from the
// program's folder (bin/../share/tarnwick/HELP/HTML), so that a staged or
// relocated installation finds its own pages.
#pragma once

#include <string>

namespace tarnwick {

// index.html of the first of the two folders that has it; empty when none.
std::string FindHelpPage(const std::string& programFolder);

}  // namespace tarnwick

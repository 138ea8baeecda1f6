// The questions of a run asked on the terminal: the answer is read from
// standard input, the question goes to standard error.
#pragma once

#include <string>

#include "cli/Printer.h"

namespace tarnwick::cli {

// The question about one drive; a DriveAnswer. End of input cancels, as
// closing the window's dialog does.
int AskAboutDrive(Printer& printer, const std::string& question);

// A Yes/No question, No the default; end of input is No.
bool AskYesNo(Printer& printer, const std::string& question);

}  // namespace tarnwick::cli

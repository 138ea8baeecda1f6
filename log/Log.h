// One log for the whole program and every thread: the log pane of the main
// window and, with -l or -d, Tarnwick.log beside the program.
//
// Level 0 reaches the pane only, level 1 the pane and the file, level 2 the
// pane in debug mode and the file with -d (with "DEBUG: " in front).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

enum LogLevel : int { LogWindow = 0, LogNormal = 1, LogDebug = 2 };

// Starts the clock of the line prefixes and prepares the log file. Returns
// the message the user must see when file logging had to be turned off.
std::optional<std::string> InitLog();

// printf-style; one call, one line: control characters that the arguments
// bring are escaped (as ControlsEscaped does), those of the format stay.
void LogWrite(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A finished text (a system-error line, a tool's output): never expanded,
// and taken as it stands: whoever builds it escapes what it holds from
// outside (Printable).
void LogText(int level, const std::string& text);

// The pane receives each line (prefix and text, without CR) in log order.
// The sink is called with the log lock held and must not block: it hands the
// line to the UI thread and returns. An empty sink detaches the pane.
using LogPaneSink = std::function<void(const std::string& line)>;
void SetLogPane(LogPaneSink sink);

// The program's whole command line, its arguments separated by blanks.
std::string ProgramCommandLine();

// Where the file goes; empty while file logging is off.
std::string LogFilePath();

// "ERROR: %s Failed with error code %d: " and the system's text for the error.
std::string FormatSystemError(int errorCode, const char* subject, size_t capacity = 1024);

}  // namespace tarnwick

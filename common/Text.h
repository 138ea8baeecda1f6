// Small text helpers shared by every layer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tarnwick {

// Fixed capacities of the system's texts, terminator included.
inline constexpr size_t StatusTextCapacity = 64;
inline constexpr size_t ShortTextCapacity = 256;
inline constexpr size_t MessageCapacity = 1024;

// printf into a std::string, cut to capacity - 1 characters (never inside a
// UTF-8 sequence).
std::string Format(size_t capacity, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string FormatV(size_t capacity, const char* format, va_list args);
std::string CutToFit(std::string text, size_t capacity);

// Single-byte text (a drive's own strings) widened byte by byte: each byte is
// one Latin-1 character, so bytes above 127 become two UTF-8 bytes.
std::string Latin1ToUtf8(const std::string& bytes);

// A text from outside (a sysfs string, a label, a mount point) as it may be
// shown in one line: control characters and backslashes become escapes
// ("\n", "\t", "\x1b", "\\"), so that no such text can split or fake a line.
std::string Printable(const std::string& text);

// As Printable, but a backslash stays as it is: for a text that may have
// been made Printable already, whose backslashes must not double.
std::string ControlsEscaped(const std::string& text);

// FormatV for a text that shows what it is given: every control character
// that a %s argument brings is escaped as ControlsEscaped does, so that no
// argument can end the line or start another; the format's own line ends
// and tabs stay.
std::string FormatShownV(size_t capacity, const char* format, va_list args);

// Every run of two or more blanks becomes one blank.
std::string FoldBlanks(const std::string& text);

// The text with its ASCII letters in lower case (hex digests, header names,
// file name suffixes); every other byte as it is.
std::string Lower(std::string text);

// What follows the last '/' of a path: the whole path when it has none.
std::string FileNamePart(const std::string& path);

}  // namespace tarnwick

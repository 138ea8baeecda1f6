#include "common/Text.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarnwick {

std::string CutToFit(std::string text, size_t capacity) {
    if (capacity == 0) return {};
    if (text.size() <= capacity - 1) return text;
    size_t cut = capacity - 1;
    // Do not leave half of a multi-byte character behind.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

std::string FormatV(size_t capacity, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return CutToFit(std::string(buffer.data(), static_cast<size_t>(needed)), capacity);
}

std::string Format(size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(capacity, format, args);
    va_end(args);
    return text;
}

std::string Latin1ToUtf8(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

namespace {

std::string Escaped(const std::string& text, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += backslashes ? "\\\\" : "\\";
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02x", c);
                    out += escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

// One conversion of a format, with its flags, width and precision.
template <typename Value>
std::string Piece(const std::string& spec, Value value) {
    const int needed = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (needed < 0) return {};
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Printable(const std::string& text) { return Escaped(text, true); }

std::string ControlsEscaped(const std::string& text) { return Escaped(text, false); }

std::string FormatShownV(size_t capacity, const char* format, va_list args) {
    va_list rest;
    va_copy(rest, args);
    std::string out;
    const char* at = format;
    while (*at) {
        if (*at != '%') {
            out.push_back(*at++);
            continue;
        }
        const char* const start = at++;
        if (*at == '%') {
            out.push_back('%');
            ++at;
            continue;
        }
        std::string spec = "%";
        while (*at && std::strchr("-+ #0'", *at)) spec.push_back(*at++);
        if (*at == '*') {
            spec += std::to_string(va_arg(rest, int));
            ++at;
        } else {
            while (IsDigit(*at)) spec.push_back(*at++);
        }
        int precision = -1;
        if (*at == '.') {
            ++at;
            if (*at == '*') {
                precision = va_arg(rest, int);
                ++at;
            } else {
                precision = 0;
                while (IsDigit(*at)) precision = precision * 10 + (*at++ - '0');
            }
        }
        std::string length;
        while (*at && std::strchr("hlLqjzt", *at)) length.push_back(*at++);
        const char conversion = *at;
        if (conversion == '\0') {
            out.append(start);
            break;
        }
        ++at;
        std::string exact = spec;
        if (precision >= 0) exact.append(".").append(std::to_string(precision));
        exact += length;
        const bool wide = length == "l", longLong = length == "ll" || length == "q";
        switch (conversion) {
            case 's': {
                const char* text = va_arg(rest, const char*);
                if (!text) text = "(null)";
                const std::string raw = precision >= 0 ? std::string(text, strnlen(text, static_cast<size_t>(precision)))
                                                       : std::string(text);
                out += Piece(spec + "s", ControlsEscaped(raw).c_str());
                break;
            }
            case 'c':
                out += ControlsEscaped(Piece(exact + "c", va_arg(rest, int)));
                break;
            case 'd':
            case 'i':
                if (longLong) out += Piece(exact + conversion, va_arg(rest, long long));
                else if (wide) out += Piece(exact + conversion, va_arg(rest, long));
                else if (length == "j") out += Piece(exact + conversion, va_arg(rest, intmax_t));
                else if (length == "z") out += Piece(exact + conversion, va_arg(rest, ssize_t));
                else if (length == "t") out += Piece(exact + conversion, va_arg(rest, ptrdiff_t));
                else out += Piece(exact + conversion, va_arg(rest, int));
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (longLong) out += Piece(exact + conversion, va_arg(rest, unsigned long long));
                else if (wide) out += Piece(exact + conversion, va_arg(rest, unsigned long));
                else if (length == "j") out += Piece(exact + conversion, va_arg(rest, uintmax_t));
                else if (length == "z") out += Piece(exact + conversion, va_arg(rest, size_t));
                else if (length == "t") out += Piece(exact + conversion, va_arg(rest, ptrdiff_t));
                else out += Piece(exact + conversion, va_arg(rest, unsigned));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") out += Piece(exact + conversion, va_arg(rest, long double));
                else out += Piece(exact + conversion, va_arg(rest, double));
                break;
            case 'p':
                out += Piece(exact + conversion, va_arg(rest, void*));
                break;
            case 'n':
                (void)va_arg(rest, void*);  // nothing is stored through a log's arguments
                break;
            default:
                // Not a conversion this knows: the rest stands as written.
                out.append(start);
                va_end(rest);
                return CutToFit(std::move(out), capacity);
        }
    }
    va_end(rest);
    return CutToFit(std::move(out), capacity);
}

std::string FoldBlanks(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tarnwick

// The image log: a short text file beside every created image that records
// the source drive, its partitions and the checksums, or why the image is
// incomplete. Other tools read it: single-byte text, CR LF line ends.
#pragma once

#include <ctime>
#include <string>

#include "drives/DriveTable.h"

namespace tarnwick {

// An image path split at the extension of its file name: from the file
// name's last "." to the end, dot included; empty when the name has none.
struct ImagePathParts {
    std::string stem;
    std::string extension;
};
ImagePathParts SplitImagePath(const std::string& path);

// The image log's path: the image path with the extension of its file name
// replaced by ".log" (appended when there is none). An image whose own
// extension is ".log" gets ".log" appended instead, so that its log never
// takes the image's place.
std::string ImageLogPath(const std::string& imagePath);

// `when` as the log's "dd-MMM-yyyy" in local time: the month's short name in
// the locale of the environment (LC_ALL, LC_TIME, LANG), English when none
// is set or it cannot be loaded.
std::string ImageLogDate(std::time_t when);

// The characters of a UTF-8 text as single bytes: those up to U+00FF as
// their Latin-1 byte, every other character (and every stray byte) as '?'.
std::string ToSingleByte(const std::string& text);

// Writes the image log of a create job on `drive`: complete or not, and the
// digests the verification read back from the image file (used when the job
// is complete and verifyAfter is set). A plain image (no header) also has
// `sha256Text`, the SHA-256 its .sha256 file holds. False when the file
// cannot be created (nothing written) or cannot be written in full, with
// errno set.
bool WriteImageLog(const DriveRecord& drive, bool complete, const std::string& md5Text, const std::string& sha1Text,
                   const std::string& sha256Text = {});

}  // namespace tarnwick

// The door every reader of an image file goes through: an address told
// from a file, the image opened (only a regular file that reads), and the
// image a caller opened already standing in for its path.
#pragma once

#include <string>

namespace tarnwick {

// Whether the image is an http:// or https:// address rather than a file.
bool IsImageUrl(const std::string& path);

// Opens an image file for reading; -1 with errno (EINVAL for anything that
// is not a regular file). For the image given as a descriptor, a copy of
// that descriptor: the same open file, whose offset its readers never use
// (they read at offsets of their own).
int OpenImageFile(const std::string& path);

// An image its caller opened already (the helper is handed the window's
// descriptor, opened with the user's rights): from here on every open of
// `path` as an image is a copy of `descriptor`, never an open of the path
// nor of the descriptor's /proc link, so that every byte read is one the
// caller's own read returns; the texts still name `path`. One image at a
// time; an empty path ends it (the descriptor stays the caller's to close).
void GiveImageDescriptor(const std::string& path, int descriptor);

// The name under which the given image's file is looked at (its kind, where
// it lies): the descriptor's /proc/self/fd link for the given image, else
// the path itself. Never opened for reading.
std::string ImageOpenPath(const std::string& path);

}  // namespace tarnwick

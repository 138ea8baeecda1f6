// The image file a write job reads: opened only when it is a regular file
// (never a device node, a pipe or a socket given as an image), and looked
// at once by the set-up for its size and header.
#pragma once

#include <cstdint>
#include <string>

#include "image/ImageHeader.h"
#include "image/CompressedImage.h"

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

struct ImageFacts {
    uint64_t fileSize = 0;
    uint64_t dataSize = 0;  // the file size, less the header when there is one
    bool hasHeader = false;
    ImageHeaderBytes header{};  // the file's first 512 bytes with a header, else zeros
    // The kind its first bytes show; None for a raw image or one with a
    // header (and for a zip archive of several files, which is written as
    // it stands).
    Compression compression = Compression::None;
};

// The set-up's look at the image: opens it, reads its first 512 bytes (all
// of a shorter file) and recognises a header or a compressed image, logging
// every step. False (logged) when the image cannot be opened or read, when
// it begins as a zip archive whose directory cannot be read or that holds
// no file, and when a file that is not compressed holds no data (empty, or
// a header alone): nothing may be written for those.
bool InspectImage(const std::string& path, ImageFacts& facts);

// Logs the refusal of an image that holds no data to write.
void RefuseEmptyImage(const std::string& path);

}  // namespace tarnwick

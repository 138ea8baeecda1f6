// The image file a write job reads: opened only when it is a regular file
// (never a device node, a pipe or a socket given as an image), and looked
// at once by the set-up for its size and header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "image/CompressedImage.h"
#include "image/ImageHeader.h"
#include "image/ImageOpen.h"

namespace tarnwick {

// What tells one state of a file from another: the same device, inode,
// size and modification time are the same bytes, as far as a reader that
// does not read them again can know.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file `fd`, or of the file at `path` (followed
// through a given image's descriptor as an open would be); false with errno.
bool IdentityOfFile(int fd, FileIdentity& identity);
bool IdentityOfPath(const std::string& path, FileIdentity& identity);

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

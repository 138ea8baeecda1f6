// Volumes for the used-block readers: an image file of each kind, made by
// the kind's own mkfs, with files put in, taken out and read back by the
// kind's own tools (mtools for FAT, a FUSE mount over a loop device for
// exFAT and NTFS), never by the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filesystems/UsedBlocks.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {

using Bytes = std::vector<unsigned char>;

enum class FileTool { Mtools, ExfatFuse, Ntfs3g, None };

struct VolumeKind {
    std::string name;               // "FAT16"
    std::vector<std::string> mkfs;  // the image's path follows
    uint64_t size;
    FileTool tool;
    std::vector<std::string> fsck;  // a check that changes nothing; the image's path follows
    std::string fileSystem;         // what its reader calls it
    UsedBlocks (*reader)(const VolumeRead&, uint64_t);
};

// FAT12, FAT16, FAT32, exFAT and NTFS (each of these two also with small
// clusters) and, read by none of these readers, ext4.
const std::vector<VolumeKind>& VolumeKinds();
const VolumeKind& KindNamed(const std::string& name);

// Why volumes of `kind` cannot be made, filled and checked here; empty
// when they can.
std::string VolumeToolsMissing(const VolumeKind& kind);

// A new file system of `kind` in a new file `image`.
void MakeVolume(const VolumeKind& kind, const std::string& image);

Bytes ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const Bytes& bytes);

// What the file system itself says of its space: the bytes of the area it
// counts in (its clusters) and how many of them are in use.
struct SpaceCount {
    uint64_t counted = 0;
    uint64_t used = 0;
};

// The files of one image through the kind's own tools. A mount, and the
// loop device under it, are undone at destruction.
class VolumeFiles {
public:
    VolumeFiles(const VolumeKind& kind, const std::string& image);
    ~VolumeFiles();
    VolumeFiles(const VolumeFiles&) = delete;
    VolumeFiles& operator=(const VolumeFiles&) = delete;

    // `path` is relative ("folder/name"); its folder is made as needed.
    void Put(const std::string& path, const Bytes& bytes);
    void Remove(const std::string& path);
    Bytes Get(const std::string& path);
    SpaceCount Space();

private:
    std::vector<std::string> Mtools(const std::string& command) const;

    const VolumeKind& kind_;
    std::string image_;
    TempDir scratch_;
    std::unique_ptr<LoopDevice> loop_;
    std::string mountPoint_;
    std::set<std::string> folders_;
};

// A VolumeRead over `volume` that fails the test on any read past its end
// and fails the read (as a bad sector would) when it covers `failAt`.
VolumeRead BoundedRead(const Bytes& volume, uint64_t failAt = ~uint64_t{0});

}  // namespace tarnwick::test

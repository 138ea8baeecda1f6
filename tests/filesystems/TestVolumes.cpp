/*
 * Makes fresh volumes in image files with the system's own mkfs tools, and lets tests put files on
 * them, take files off and count their space. A table of volume kinds steers it all: its tool
 * field decides whether files go through mtools, straight into the image, or through a FUSE mount
 * over a loop device. MakeVolume has to come before VolumeFiles on the same image. For a mounted
 * kind, the image is complete once the VolumeFiles object is gone, since its destructor unmounts.
 * BoundedRead then serves a volume's bytes from memory to the readers under test.
 */
#include "tests/filesystems/TestVolumes.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "filesystems/OnDisk.h"

namespace tarnwick::test {

namespace {

constexpr uint64_t MiB = 1 << 20;

// mtools checks a disk's geometry against floppies; an image has none.
const std::vector<std::string> kMtools{"env", "MTOOLS_SKIP_CHECK=1"};

// One program stands for the whole tool set, so mcopy also speaks for mmd and mdel. A kind without
// a file tool gives nullptr, which VolumeToolsMissing takes as nothing more to look for.
const char* ToolName(FileTool tool) {
    switch (tool) {
    case FileTool::Mtools: return "mcopy";
    case FileTool::ExfatFuse: return "mount.exfat-fuse";
    case FileTool::Ntfs3g: return "ntfs-3g";
    case FileTool::None: break;
    }
    return nullptr;
}

}  // namespace

// The table lives as long as the program, so the references that KindNamed returns stay valid. The
// reader is nullptr for a kind that none of the readers handles.
const std::vector<VolumeKind>& VolumeKinds() {
    static const std::vector<VolumeKind> kinds{
        {"FAT12", {"mkfs.fat", "-F", "12"}, 16 * MiB, FileTool::Mtools, {"fsck.fat", "-n"}, "vfat", ReadFatUsedBlocks},
        {"FAT16", {"mkfs.fat", "-F", "16"}, 32 * MiB, FileTool::Mtools, {"fsck.fat", "-n"}, "vfat", ReadFatUsedBlocks},
        {"FAT32", {"mkfs.fat", "-F", "32"}, 64 * MiB, FileTool::Mtools, {"fsck.fat", "-n"}, "vfat", ReadFatUsedBlocks},
        {"exFAT", {"mkfs.exfat"}, 32 * MiB, FileTool::ExfatFuse, {"fsck.exfat", "-n"}, "exfat", ReadExfatUsedBlocks},
        // An allocation bitmap over several clusters, found through the FAT.
        {"exFAT, 512-byte clusters", {"mkfs.exfat", "-c", "512"}, 32 * MiB, FileTool::ExfatFuse, {"fsck.exfat", "-n"},
         "exfat", ReadExfatUsedBlocks},
        {"NTFS", {"mkntfs", "-F", "-Q"}, 32 * MiB, FileTool::Ntfs3g, {"ntfsfix", "-n"}, "ntfs", ReadNtfsUsedBlocks},
        // MFT records of two clusters each.
        {"NTFS, 512-byte clusters", {"mkntfs", "-F", "-Q", "-c", "512"}, 32 * MiB, FileTool::Ntfs3g, {"ntfsfix", "-n"},
         "ntfs", ReadNtfsUsedBlocks},
        {"ext4", {"mkfs.ext4", "-q", "-F"}, 8 * MiB, FileTool::None, {"e2fsck", "-n"}, "ext4", nullptr},
    };
    return kinds;
}

const VolumeKind& KindNamed(const std::string& name) {
    for (const VolumeKind& kind : VolumeKinds())
        if (kind.name == name) return kind;
    // An unknown name fails the test without ending it, and the first kind is returned so that the
    // reference is valid.
    ADD_FAILURE() << "no volume kind " << name;
    return VolumeKinds().front();
}

// Returns the first thing missing, or an empty string when the kind can be used. Loop devices are
// asked for last, and just for the kinds that are mounted.
std::string VolumeToolsMissing(const VolumeKind& kind) {
    std::vector<std::string> tools{kind.mkfs[0], kind.fsck[0]};
    if (const char* tool = ToolName(kind.tool)) tools.push_back(tool);
    for (const std::string& tool : tools)
        if (!HaveTool(tool)) return "needs " + tool;
    if (kind.tool == FileTool::ExfatFuse || kind.tool == FileTool::Ntfs3g) return LoopDevicesUnavailable();
    return {};
}

void MakeVolume(const VolumeKind& kind, const std::string& image) {
    // An old image is removed first, so that mkfs starts from zeros and no structure of an earlier
    // volume shows through.
    std::filesystem::remove(image);
    { std::ofstream(image, std::ios::binary); }
    // Extends the empty file with zeros to the full size, which mkfs then takes as the size of the
    // volume.
    std::filesystem::resize_file(image, kind.size);
    std::vector<std::string> argv = kind.mkfs;
    argv.push_back(image);
    RunOrFail(argv);
}

Bytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so the position is its size. If it could not be opened, the
    // buffer is empty and the check below fails.
    Bytes bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return bytes;
}

void WriteWholeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the check, because a write error may not show until the buffered bytes go
    // out.
    EXPECT_TRUE(out.flush().good()) << "cannot write " << path;
}

VolumeFiles::VolumeFiles(const VolumeKind& kind, const std::string& image) : kind_(kind), image_(image) {
    if (kind.tool == FileTool::Mtools || kind.tool == FileTool::None) return;
    // Through the backing file's page cache, so that the file read after
    // the unmount holds every write.
    loop_ = std::make_unique<LoopDevice>(image, 512, false);
    // On this path the mount point stays empty, which Put takes as a failure and the destructor as
    // nothing to unmount.
    if (!loop_->Ok()) return;
    mountPoint_ = scratch_ / "mnt";
    std::filesystem::create_directories(mountPoint_);
    const char* mount = kind.tool == FileTool::ExfatFuse ? "mount.exfat-fuse" : "ntfs-3g";
    if (Run({mount, loop_->Path(), mountPoint_}).exitCode != 0) {
        ADD_FAILURE() << mount << " " << loop_->Path() << " failed";
        // Cleared so that the destructor does not unmount what was never mounted.
        mountPoint_.clear();
    }
}

// The unmount runs before the members are destroyed, so the loop device is still there while the
// file system writes itself out.
VolumeFiles::~VolumeFiles() {
    // A FUSE file system over a block device is written out before its
    // unmount returns.
    if (!mountPoint_.empty()) RunOrFail({"umount", mountPoint_});
}

// The common start of an mtools call, such as env MTOOLS_SKIP_CHECK=1 mdel -i IMAGE. Callers add
// options and paths after it, with "::/" for the root of the image.
std::vector<std::string> VolumeFiles::Mtools(const std::string& command) const {
    std::vector<std::string> argv = kMtools;
    argv.push_back(command);
    argv.push_back("-i");
    argv.push_back(image_);
    return argv;
}

void VolumeFiles::Put(const std::string& path, const Bytes& bytes) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (kind_.tool != FileTool::Mtools) {
        ASSERT_FALSE(mountPoint_.empty());
        std::filesystem::create_directories(mountPoint_ + "/" + folder);
        WriteWholeFile(mountPoint_ + "/" + path, bytes);
        return;
    }
    // The set remembers the folders already made, so mmd runs once for a folder however many files
    // go into it.
    if (!folder.empty() && folders_.insert(folder).second) {
        std::vector<std::string> argv = Mtools("mmd");
        argv.push_back("::/" + folder);
        RunOrFail(argv);
    }
    const std::string local = scratch_ / "put";
    WriteWholeFile(local, bytes);
    std::vector<std::string> argv = Mtools("mcopy");
    // With -o, mcopy overwrites a file of the same name without asking, as a test has nobody to
    // answer.
    argv.insert(argv.end(), {"-o", local, "::/" + path});
    RunOrFail(argv);
}

void VolumeFiles::Remove(const std::string& path) {
    if (kind_.tool != FileTool::Mtools) {
        // Removing a file that is not there returns false and so fails the test.
        EXPECT_TRUE(std::filesystem::remove(mountPoint_ + "/" + path)) << path;
        return;
    }
    std::vector<std::string> argv = Mtools("mdel");
    argv.push_back("::/" + path);
    RunOrFail(argv);
}

Bytes VolumeFiles::Get(const std::string& path) {
    if (kind_.tool != FileTool::Mtools) return ReadWholeFile(mountPoint_ + "/" + path);
    const std::string local = scratch_ / "get";
    // Clears away the file of an earlier Get, so that its bytes cannot be taken for the new ones.
    std::filesystem::remove(local);
    std::vector<std::string> argv = Mtools("mcopy");
    argv.insert(argv.end(), {"::/" + path, local});
    RunOrFail(argv);
    return ReadWholeFile(local);
}

SpaceCount VolumeFiles::Space() {
    SpaceCount space;
    if (kind_.tool == FileTool::Mtools) {
        // fsck.fat's own count: "N bytes per cluster" and "F files, U/T clusters".
        const std::string report = RunOrFail({"fsck.fat", "-n", "-v", image_});
        std::smatch cluster, count;
        EXPECT_TRUE(std::regex_search(report, cluster, std::regex(R"((\d+) bytes per cluster)"))) << report;
        EXPECT_TRUE(std::regex_search(report, count, std::regex(R"((\d+)/(\d+) clusters)"))) << report;
        // The failure is already recorded by now, and leaving here avoids converting an empty
        // match to a number.
        if (cluster.empty() || count.empty()) return space;
        // For example, 2048 bytes per cluster and 3/8167 clusters give 6144 bytes used of 16726016
        // counted.
        const uint64_t clusterBytes = std::stoull(cluster[1]);
        space.used = std::stoull(count[1]) * clusterBytes;
        space.counted = std::stoull(count[2]) * clusterBytes;
        return space;
    }
    struct statvfs s {};
    EXPECT_EQ(statvfs(mountPoint_.c_str(), &s), 0) << mountPoint_;
    // The block counts of statvfs are in units of f_frsize.
    const uint64_t unit = s.f_frsize;
    space.counted = uint64_t{s.f_blocks} * unit;
    if (kind_.tool == FileTool::ExfatFuse) {
        // Its blocks are the whole volume's; it counts in its cluster heap,
        // whose size its boot sector gives.
        Bytes boot(512);
        std::ifstream(image_, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
        // The cluster count shifted by the sector and cluster shifts: 8000 clusters with 9 and 3
        // give 8000 << 12 = 32768000 bytes. It has to replace the total before the subtraction
        // below, or the boot regions and the FAT would count as used space.
        space.counted = uint64_t{ondisk::Le32(boot.data() + 92)} << (boot[108] + boot[109]);
    }
    space.used = space.counted - uint64_t{s.f_bfree} * unit;
    return space;
}

// The returned function keeps a reference, not a copy: the volume must outlive it, and changes
// made to the bytes later are seen by its reads.
VolumeRead BoundedRead(const Bytes& volume, uint64_t failAt) {
    return [&volume, failAt](uint64_t offset, void* buffer, size_t length) {
        // Comparing the length with what is left after the offset avoids a sum that could
        // overflow. In a volume of 1000 bytes, 101 bytes at 900 are refused, as only 100 remain.
        if (offset > volume.size() || length > volume.size() - offset) {
            ADD_FAILURE() << "a read past the volume's end: " << length << " bytes at " << offset;
            return false;
        }
        // A read that covers failAt fails as on a bad sector, with no test failure recorded. For
        // 512 bytes at 0, a failAt of 511 is covered and one of 512 is not.
        if (failAt >= offset && failAt - offset < length) return false;
        std::memcpy(buffer, volume.data() + offset, length);
        return true;
    };
}

}  // namespace tarnwick::test

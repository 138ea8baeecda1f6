// ext2, ext3 and ext4 through libext2fs. The library reads the volume
// through an I/O manager of our own whose channel calls the caller's
// VolumeRead, so the device is never opened again by name and nothing is
// ever written. The block bitmaps (those of groups never initialised are
// worked out by the library) say which blocks are in use: the superblocks,
// the group descriptors, the bitmaps, the inode tables, the journal and
// every block of a file or folder among them.
#include "filesystems/UsedBlocks.h"

#include <ext2fs/ext2fs.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace tarnwick {

namespace {

struct Volume {
    const VolumeRead* read = nullptr;
    uint64_t size = 0;
};

// The channel's name carries the address of the Volume it reads.
constexpr char ChannelPrefix[] = "tarnwick-volume:";

errcode_t ChannelOpen(const char* name, int flags, io_channel* channel);

errcode_t ChannelClose(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    delete[] channel->name;
    delete channel;
    return 0;
}

errcode_t ChannelSetBlockSize(io_channel channel, int size) {
    if (size <= 0) return EXT2_ET_INVALID_ARGUMENT;
    channel->block_size = size;
    return 0;
}

// `count` blocks of the channel's size, or -count bytes when negative.
errcode_t ChannelRead64(io_channel channel, unsigned long long block, int count, void* data) {
    const auto* volume = static_cast<const Volume*>(channel->private_data);
    const uint64_t length = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                                      : static_cast<uint64_t>(count) * static_cast<uint64_t>(channel->block_size);
    const uint64_t blockSize = static_cast<uint64_t>(channel->block_size);
    if (length == 0) return 0;
    if (block > volume->size / blockSize) return EXT2_ET_SHORT_READ;
    const uint64_t offset = block * blockSize;
    if (length > volume->size - offset) return EXT2_ET_SHORT_READ;
    if (!(*volume->read)(offset, data, static_cast<size_t>(length))) return EXT2_ET_SHORT_READ;
    return 0;
}

errcode_t ChannelRead(io_channel channel, unsigned long block, int count, void* data) {
    return ChannelRead64(channel, block, count, data);
}

errcode_t ChannelWrite(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t ChannelWrite64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t ChannelWriteByte(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t ChannelFlush(io_channel) { return 0; }
errcode_t ChannelSetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

struct_io_manager MakeManager() {
    struct_io_manager manager {};
    manager.magic = EXT2_ET_MAGIC_IO_MANAGER;
    manager.name = "Tarnwick volume reader";
    manager.open = ChannelOpen;
    manager.close = ChannelClose;
    manager.set_blksize = ChannelSetBlockSize;
    manager.read_blk = ChannelRead;
    manager.write_blk = ChannelWrite;
    manager.flush = ChannelFlush;
    manager.write_byte = ChannelWriteByte;
    manager.set_option = ChannelSetOption;
    manager.read_blk64 = ChannelRead64;
    manager.write_blk64 = ChannelWrite64;
    return manager;
}

struct_io_manager volumeManager = MakeManager();

errcode_t ChannelOpen(const char* name, int flags, io_channel* channel) {
    if (!name || std::strncmp(name, ChannelPrefix, sizeof ChannelPrefix - 1) != 0) return EXT2_ET_BAD_DEVICE_NAME;
    if (flags & IO_FLAG_RW) return EXT2_ET_RO_FILSYS;
    uintptr_t address = 0;
    if (std::sscanf(name + sizeof ChannelPrefix - 1, "%" SCNxPTR, &address) != 1 || address == 0)
        return EXT2_ET_BAD_DEVICE_NAME;
    auto* opened = new (std::nothrow) struct_io_channel{};
    const size_t nameLength = std::strlen(name) + 1;
    char* copy = opened ? new (std::nothrow) char[nameLength] : nullptr;
    if (!copy) {
        delete opened;
        return EXT2_ET_NO_MEMORY;
    }
    std::memcpy(copy, name, nameLength);
    opened->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    opened->manager = &volumeManager;
    opened->name = copy;
    opened->block_size = 1024;
    opened->refcount = 1;
    opened->private_data = reinterpret_cast<void*>(address);
    *channel = opened;
    return 0;
}

std::string ErrorText(errcode_t code) {
    const char* text = error_message(code);
    return text && *text ? text : "error " + std::to_string(code);
}

UsedBlocks Outcome(UsedBlocksOutcome outcome, const std::string& fileSystem, std::string reason) {
    UsedBlocks result;
    result.outcome = outcome;
    result.fileSystem = fileSystem;
    result.reason = std::move(reason);
    return result;
}

// "ext4" for a journal with extents (or any ext4-only feature), "ext3" for
// a journal alone, else "ext2", as blkid names them.
std::string KindOf(const ext2_super_block* super) {
    const bool journal = super->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL;
    const uint32_t ext4Incompat = EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT |
                                  EXT4_FEATURE_INCOMPAT_FLEX_BG | EXT4_FEATURE_INCOMPAT_MMP |
                                  EXT4_FEATURE_INCOMPAT_INLINE_DATA | EXT4_FEATURE_INCOMPAT_CSUM_SEED |
                                  EXT4_FEATURE_INCOMPAT_LARGEDIR | EXT4_FEATURE_INCOMPAT_ENCRYPT |
                                  EXT4_FEATURE_INCOMPAT_CASEFOLD;
    const uint32_t ext4RoCompat = EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
                                  EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE |
                                  EXT4_FEATURE_RO_COMPAT_METADATA_CSUM | EXT4_FEATURE_RO_COMPAT_BIGALLOC;
    if ((super->s_feature_incompat & ext4Incompat) || (super->s_feature_ro_compat & ext4RoCompat)) return "ext4";
    return journal ? "ext3" : "ext2";
}

// The group descriptors libext2fs would hold in memory, at most: far more
// than any volume a drive can hold needs, and a bound on what a crafted
// superblock can make it allocate.
constexpr uint64_t MaxDescriptorBytes = 256ull << 20;

// What the superblock must say before libext2fs is let loose on it: its
// magic (else it is no ext volume), blocks inside the volume, and groups
// whose descriptors fit in memory. Empty when it will do.
std::string SuperblockProblem(const ext2_super_block& super, uint64_t volumeSize) {
    if (super.s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE) return "its block size is out of range";
    const uint64_t blockSize = uint64_t{EXT2_MIN_BLOCK_SIZE} << super.s_log_block_size;
    const bool wide = super.s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT;
    const uint64_t blocks = super.s_blocks_count | (wide ? uint64_t{super.s_blocks_count_hi} << 32 : 0);
    if (blocks == 0 || blocks > volumeSize / blockSize) return "it is larger than its volume";
    if (super.s_blocks_per_group == 0 || super.s_first_data_block >= blocks) return "its groups are malformed";
    const uint64_t groups = (blocks - super.s_first_data_block + super.s_blocks_per_group - 1) / super.s_blocks_per_group;
    const uint64_t descriptorSize = wide && super.s_desc_size != 0 ? super.s_desc_size : EXT2_MIN_DESC_SIZE;
    if (descriptorSize > EXT2_MAX_DESC_SIZE || groups > MaxDescriptorBytes / descriptorSize)
        return "it has more groups than a volume of its size holds";
    return {};
}

struct FsCloser {
    void operator()(ext2_filsys fs) const { ext2fs_close_free(&fs); }
};

}  // namespace

UsedBlocks ReadExtUsedBlocks(const VolumeRead& read, uint64_t volumeSize) {
    static std::once_flag errorTable;
    std::call_once(errorTable, [] { initialize_ext2_error_table(); });

    // A volume too short to hold a superblock is no ext volume.
    ext2_super_block super {};
    static_assert(sizeof super == SUPERBLOCK_SIZE);
    if (volumeSize < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE || !read(SUPERBLOCK_OFFSET, &super, sizeof super))
        return Outcome(UsedBlocksOutcome::NotThisKind, {}, {});
    if (super.s_magic != EXT2_SUPER_MAGIC) return Outcome(UsedBlocksOutcome::NotThisKind, {}, {});
    if (std::string problem = SuperblockProblem(super, volumeSize); !problem.empty())
        return Outcome(UsedBlocksOutcome::Unreadable, KindOf(&super), problem);

    Volume volume{&read, volumeSize};
    char name[64];
    std::snprintf(name, sizeof name, "%s%" PRIxPTR, ChannelPrefix, reinterpret_cast<uintptr_t>(&volume));
    ext2_filsys opened = nullptr;
    const errcode_t rc = ext2fs_open2(name, nullptr, EXT2_FLAG_64BITS, 0, 0, &volumeManager, &opened);
    std::unique_ptr<struct_ext2_filsys, FsCloser> fs(opened);
    const std::string kind = KindOf(&super);
    if (rc != 0 || !fs) return Outcome(UsedBlocksOutcome::Unreadable, kind, "it cannot be opened: " + ErrorText(rc));

    if (fs->super->s_state & EXT2_ERROR_FS)
        return Outcome(UsedBlocksOutcome::Dirty, kind, "it has errors its check has not repaired");
    if (!(fs->super->s_state & EXT2_VALID_FS))
        return Outcome(UsedBlocksOutcome::Dirty, kind, "it was not cleanly unmounted");
    if (ext2fs_has_feature_journal_needs_recovery(fs->super))
        return Outcome(UsedBlocksOutcome::Dirty, kind, "its journal needs recovery");

    const uint64_t blockSize = static_cast<uint64_t>(fs->blocksize);
    const uint64_t blocks = ext2fs_blocks_count(fs->super);
    if (blocks == 0 || blocks > volumeSize / blockSize)
        return Outcome(UsedBlocksOutcome::Unreadable, kind, "it is larger than its volume");
    if (const errcode_t bitmapRc = ext2fs_read_block_bitmap(fs.get()); bitmapRc != 0)
        return Outcome(UsedBlocksOutcome::Unreadable, kind, "its block bitmaps cannot be read: " + ErrorText(bitmapRc));

    UsedBlocks result;
    result.outcome = UsedBlocksOutcome::Read;
    result.fileSystem = kind;
    // Before the first block a group counts (the boot block of a file system
    // of 1 KiB blocks) and after the last one: not the file system's to
    // give away.
    const uint64_t first = fs->super->s_first_data_block;
    AddExtent(result.used, 0, first * blockSize);
    const blk64_t end = blocks - 1;
    blk64_t at = first;
    while (at <= end) {
        blk64_t runStart = 0;
        if (ext2fs_find_first_set_block_bitmap2(fs->block_map, at, end, &runStart) != 0) break;
        blk64_t runEnd = 0;
        const bool closes = ext2fs_find_first_zero_block_bitmap2(fs->block_map, runStart, end, &runEnd) == 0;
        const blk64_t stop = closes ? runEnd : end + 1;
        AddExtent(result.used, runStart * blockSize, (stop - runStart) * blockSize);
        if (!closes) break;
        at = stop;
    }
    AddExtent(result.used, blocks * blockSize, volumeSize - blocks * blockSize);
    return result;
}

}  // namespace tarnwick

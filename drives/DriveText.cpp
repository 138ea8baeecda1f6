/*
 * Builds the one-line texts for a drive and for a partition from their records. Both builders
 * append piece by piece, cut the result to MessageCapacity and fold its blanks last. Values a
 * record lacks become placeholders such as NA, None or Unknown, so the shape of a line stays the
 * same.
 */
#include "drives/DriveText.h"

#include "common/Text.h"

namespace tarnwick {

namespace {
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

const char* StyleName(PartitionStyle style) {
    switch (style) {
        case PartitionStyle::Mbr: return "MBR";
        case PartitionStyle::Gpt: return "GPT";
        case PartitionStyle::Raw: return "RAW";
        default: return "Unknown";
    }
}

// "<mount point> Label: <label>, FileSystem: <name>", the mount point only
// when mounted.
std::string VolumeText(const std::string& mountPoint, const std::string& label, const std::string& fileSystem) {
    std::string text;
    if (!mountPoint.empty()) text = Printable(mountPoint) + " ";
    text += "Label: " + (label.empty() ? std::string("None") : Printable(label));
    text += ", FileSystem: " + (fileSystem.empty() ? std::string("Unknown") : Printable(fileSystem));
    return text;
}

std::string VolumeListEntry(const PartitionRecord& partition) {
    if (!partition.mountPoint.empty()) return Printable(partition.mountPoint);
    // A partition that only carries, say, a device-mapper volume has no mount point of its own, so
    // the devices above it are tried in list order.
    for (const auto& stacked : partition.stacked)
        if (!stacked.mountPoint.empty()) return Printable(stacked.mountPoint);
    return "NA";
}
}  // namespace

std::string SizeText(uint64_t bytes, bool alwaysGb) {
    // The units are binary: 512 MiB gives "512.0 MB", or "0.5 GB" with alwaysGb. One byte below
    // 2^30 still counts as MB and rounds to "1024.0 MB".
    if (alwaysGb || bytes >= GiB)
        return Format(64, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(GiB));
    return Format(64, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(MiB));
}

std::string DriveText(const DriveRecord& drive) {
    // displayName is stored in its printable form already.
    const std::string name = drive.displayName.empty() ? Printable(drive.devicePath) : drive.displayName;
    const std::string serial = drive.serialNumber.empty() ? std::string("NA") : Printable(drive.serialNumber);
    std::string text = Format(MessageCapacity, "%s (Serial: %s Disk: %u, Part. Type: ", name.c_str(), serial.c_str(),
                              drive.diskNumber);
    text += StyleName(drive.partitionStyle);
    text += ", Size: " + SizeText(drive.diskSize, true);
    text += ", Volumes: ";
    // A flag is needed because text already holds the drive's details and cannot tell whether an
    // entry came before. A drive without partitions gets no entry at all, not even NA.
    bool first = true;
    for (const auto& partition : drive.partitions) {
        if (!first) text += ", ";
        first = false;
        text += VolumeListEntry(partition);
    }
    text += ")";
    return FoldBlanks(CutToFit(std::move(text), MessageCapacity));
}

std::string PartitionText(const PartitionRecord& partition) {
    std::string text = VolumeText(partition.mountPoint, partition.volumeLabel, partition.fileSystem);
    text += ", Size: " + SizeText(static_cast<uint64_t>(partition.partitionInfo.partitionLength), false);
    // Stacked devices are listed even when unmounted and without a known file system, for example
    // " [dm-0: Label: None, FileSystem: Unknown]".
    for (const auto& stacked : partition.stacked)
        text += " [" + Printable(stacked.name) + ": " +
                VolumeText(stacked.mountPoint, stacked.volumeLabel, stacked.fileSystem) + "]";
    return FoldBlanks(CutToFit(std::move(text), MessageCapacity));
}

}  // namespace tarnwick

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
        default: return "Unknown";
    }
}
}  // namespace

std::string SizeText(uint64_t bytes, bool alwaysGb) {
    if (alwaysGb || bytes >= GiB)
        return Format(64, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(GiB));
    return Format(64, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(MiB));
}

std::string DriveText(const DriveRecord& drive) {
    const std::string& name = drive.displayName.empty() ? drive.devicePath : drive.displayName;
    std::string text = Format(MessageCapacity, "%s (Serial: %s Disk: %u, Part. Type: ", name.c_str(),
                              drive.serialNumber.empty() ? "NA" : drive.serialNumber.c_str(), drive.diskNumber);
    text += StyleName(drive.partitionStyle);
    text += ", Size: " + SizeText(drive.diskSize, true);
    text += ", Volumes: ";
    bool first = true;
    for (const auto& partition : drive.partitions) {
        if (!first) text += ", ";
        first = false;
        text += partition.volumePath.empty() ? std::string("NA") : partition.mountPoint;
    }
    text += ")";
    return FoldBlanks(CutToFit(std::move(text), MessageCapacity));
}

std::string PartitionText(const PartitionRecord& partition) {
    std::string text;
    if (!partition.volumePath.empty()) text = partition.mountPoint + " ";
    text += "Label: " + (partition.volumeLabel.empty() ? std::string("None") : partition.volumeLabel);
    text += ", FileSystem: " + (partition.fileSystem.empty() ? std::string("Unknown") : partition.fileSystem);
    text += ", Size: " + SizeText(static_cast<uint64_t>(partition.partitionInfo.partitionLength), false);
    return FoldBlanks(CutToFit(std::move(text), MessageCapacity));
}

}  // namespace tarnwick

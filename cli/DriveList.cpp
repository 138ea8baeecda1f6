/*
 * Turns the drive table into the output of the list command, as one text line per drive or as a
 * JSON array. Both forms walk the records in table order, pass over those not in use and look the
 * slot label up by the drive's port. The text form sends device paths, serials and labels through
 * Printable, while the JSON form passes its strings through JsonString, which escapes them and
 * checks their bytes. The table is read and not changed, so discovery has to fill it first.
 */
#include "cli/DriveList.h"

#include "common/Text.h"
#include "drives/DriveText.h"

namespace tarnwick::cli {

namespace {

const char* StyleName(PartitionStyle style) {
    switch (style) {
        case PartitionStyle::Mbr: return "MBR";
        case PartitionStyle::Gpt: return "GPT";
        default: return "RAW";
    }
}

// The length of the UTF-8 sequence at `at`, 0 when it is not one.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The high bits of the lead byte give the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3, 0xF0 is 4.
    // A stray continuation byte such as 0x82 matches none and gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // This must come before the loop, which reads up to length - 1 bytes further on: a sequence
    // cut off by the end of the text counts as invalid.
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // 0xC0 and 0xC1 could only spell values below 0x80, which have a one-byte form: C0 AF would be
    // a second spelling of '/'.
    if (length == 2 && lead < 0xC2) return 0;  // overlong
    return length;
}

// The value has to be finished JSON already, from Number, JsonString or OptionalString; neither it
// nor the name is escaped here.
std::string Field(const char* name, const std::string& jsonValue) {
    return std::string("\"") + name + "\": " + jsonValue;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// Empty text becomes null, so a script can tell a missing serial or label from a real one without
// comparing strings.
std::string OptionalString(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t length = Utf8Length(text, at);
        if (length == 0) {
            // These are the three UTF-8 bytes of U+FFFD. Just one input byte is consumed, so
            // reading resumes at the very next one: a lone 0xFF between A and B costs one
            // replacement and keeps both letters, while E2 82 at the end of the text gives two.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += Format(8, "\\u%04x", c);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

namespace {

// One partition in a drive's line: "1 DATA vfat 255.0 MB /media/user/DATA",
// its label or "-", its file system or "-", its size as the drive tree
// words it, its mount point when mounted.
std::string PartitionEntry(const PartitionRecord& partition) {
    std::string entry = std::to_string(partition.partitionInfo.partitionNumber);
    entry += " " + (partition.volumeLabel.empty() ? std::string("-") : Printable(partition.volumeLabel));
    entry += " " + (partition.fileSystem.empty() ? std::string("-") : Printable(partition.fileSystem));
    entry += " " + SizeText(static_cast<uint64_t>(partition.partitionInfo.partitionLength), false);
    if (!partition.mountPoint.empty()) entry += " " + Printable(partition.mountPoint);
    // Stacked entries that are mounted follow in brackets, name first; those without a mount point
    // are left out.
    for (const auto& stacked : partition.stacked)
        if (!stacked.mountPoint.empty()) entry += " [" + Printable(stacked.name) + " " + Printable(stacked.mountPoint) + "]";
    return entry;
}

}  // namespace

std::string DriveListText(const DriveTable& table, const SlotNames& slots) {
    std::string out;
    for (const auto& drive : table.records) {
        if (!drive.InUse()) continue;
        // One line a drive, for a terminal and for grep; --json has the rest.
        // Sizes are worded as on the drive tree's lines, so that one stick
        // reads the same in the window and here.
        std::string line = Format(MessageCapacity, "Disk %u  %s  %s  %s  %s  serial %s  ", drive.diskNumber,
                                  Printable(drive.devicePath).c_str(),
                                  drive.displayName.empty() ? "-" : drive.displayName.c_str(),
                                  SizeText(drive.diskSize, true).c_str(), StyleName(drive.partitionStyle),
                                  drive.serialNumber.empty() ? "NA" : Printable(drive.serialNumber).c_str());
        line += "port " + (drive.usbPort.empty() ? std::string("-") : drive.usbPort) + "  ";
        // The slot column appears only when the drive has a port and that port has a label;
        // otherwise it is dropped rather than filled with a dash, unlike the port.
        if (const std::string slot = slots.LabelOf(drive.usbPort); !slot.empty() && !drive.usbPort.empty())
            line += "slot " + slot + "  ";
        if (drive.partitions.empty()) {
            line += "no partitions";
        } else {
            line += "partitions: ";
            for (size_t i = 0; i < drive.partitions.size(); ++i)
                line += (i ? ", " : "") + PartitionEntry(drive.partitions[i]);
        }
        out += line + "\n";
    }
    return out.empty() ? "No eligible USB drive found.\n" : out;
}

std::string DriveListJson(const DriveTable& table, const SlotNames& slots) {
    std::string out = "[";
    bool firstDrive = true;
    for (const auto& drive : table.records) {
        if (!drive.InUse()) continue;
        // The separator goes in front of each drive but the first. A flag decides this, not the
        // record's index, because skipped records would otherwise leave a stray comma: with only
        // the second and third records in use, the second still opens without one.
        out += firstDrive ? "\n  {" : ",\n  {";
        firstDrive = false;
        out += Field("diskNumber", Number(drive.diskNumber)) + ", ";
        out += Field("devicePath", JsonString(drive.devicePath)) + ", ";
        out += Field("name", JsonString(drive.displayName)) + ", ";
        out += Field("serial", OptionalString(drive.serialNumber)) + ", ";
        out += Field("port", OptionalString(drive.usbPort)) + ", ";
        out += Field("slot", OptionalString(drive.usbPort.empty() ? std::string() : slots.LabelOf(drive.usbPort))) + ", ";
        out += Field("partitionStyle", JsonString(StyleName(drive.partitionStyle))) + ", ";
        out += Field("size", Number(drive.diskSize)) + ", ";
        out += Field("sectorSize", Number(drive.bytesPerSector)) + ", ";
        out += Field("text", JsonString(DriveText(drive))) + ",\n   ";
        out += "\"partitions\": [";
        bool firstPartition = true;
        for (const auto& partition : drive.partitions) {
            const PartitionInfo& info = partition.partitionInfo;
            out += firstPartition ? "\n    {" : ",\n    {";
            firstPartition = false;
            out += Field("number", Number(info.partitionNumber)) + ", ";
            out += Field("start", Number(static_cast<uint64_t>(info.startingOffset))) + ", ";
            out += Field("size", Number(static_cast<uint64_t>(info.partitionLength))) + ", ";
            out += Field("label", OptionalString(partition.volumeLabel)) + ", ";
            out += Field("fileSystem", OptionalString(partition.fileSystem)) + ", ";
            out += Field("mountPoint", OptionalString(partition.mountPoint)) + "}";
        }
        // With no partitions the bracket closes on the same line, giving "partitions": [].
        out += firstPartition ? "]}" : "\n   ]}";
    }
    // Without a drive in use the output is "[]" and a newline, still a valid document for a script
    // to parse.
    out += firstDrive ? "]\n" : "\n]\n";
    return out;
}

}  // namespace tarnwick::cli

/*
 * Gives the window tests an armed answer for a message box, a drive table with known contents and
 * files with a set mode. The answer runs later from the event loop, whereas the table and the file
 * are ready when their helper returns.
 */
#include "AppTestSupport.h"

#include <sys/stat.h>

#include <fstream>

#include <QAbstractButton>

namespace tarnwick::test {

void AnswerNextBox(QMessageBox::StandardButton button, QString* caption, QString* text) {
    // The pointers are captured by value, so the strings behind them must still exist when the box
    // appears.
    OnNextModal<QMessageBox>([button, caption, text](QMessageBox& box) {
        if (caption) *caption = box.windowTitle();
        if (text) *text = box.text();
        // button() gives null for a box without that button; such a box stays open, though its
        // texts have been copied.
        if (QAbstractButton* answer = box.button(button)) answer->click();
    });
}

namespace {

PartitionRecord Partition(uint32_t number, int64_t length, std::string node, std::string mountPoint,
                          std::string label, std::string fileSystem) {
    PartitionRecord partition;
    partition.partitionInfo.partitionNumber = number;
    partition.partitionInfo.startingOffset = 1 << 20;
    partition.partitionInfo.partitionLength = length;
    partition.volumePath = std::move(node);
    partition.mountPoint = std::move(mountPoint);
    partition.volumeLabel = std::move(label);
    partition.fileSystem = std::move(fileSystem);
    return partition;
}

}  // namespace

void FillThreeDrives(DriveTable& table) {
    // Partitions are appended below, so those of an earlier fill would otherwise stay in front.
    table.Clear();
    DriveRecord& first = table.records[0];
    first.devicePath = "/dev/sdb";
    first.displayName = "SanDisk Cruzer Blade";
    first.serialNumber = "4C530001230906117144";
    first.diskNumber = 1;
    first.diskSize = 16'008'609'792;
    first.partitions.push_back(Partition(1, 15'000'000'000, "/dev/sdb1", "/media/usb0", "DATA", "NTFS"));
    first.partitions.push_back(Partition(2, 512ll << 20, "", "", "", "vfat"));

    DriveRecord& second = table.records[1];
    second.devicePath = "/dev/sdc";
    second.displayName = "Kingston DataTraveler 3.0";
    second.serialNumber = "E0D55EA5747";
    second.diskNumber = 2;
    second.diskSize = 31'004'295'168;
    second.partitionStyle = PartitionStyle::Gpt;
    second.partitions.push_back(Partition(1, 31'000'000'000, "", "", "", "exfat"));

    // Slot 2 is skipped, so disk number stays slot plus one: slot 3 holds disk 4.
    DriveRecord& fourth = table.records[3];
    fourth.devicePath = "/dev/sde";
    fourth.diskNumber = 4;
    fourth.diskSize = 500'000'000;
    fourth.partitions.push_back(Partition(1, 499'000'000, "/dev/sde1", "/media/stick", "", "vfat"));
}

void WriteFile(const std::string& path, const std::string& content, bool executable) {
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

}  // namespace tarnwick::test

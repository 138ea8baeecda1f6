// What a whole disk says about itself in sysfs: the bus it hangs on and its
// vendor, model and serial strings.
#pragma once

#include <string>

namespace tarnwick::platform {

// Bus numbers as the storage property query reports them.
enum BusTypeCode : int {
    BusUnknown = 0,
    BusScsi = 1,
    BusAta = 3,
    BusUsb = 7,
    BusSata = 11,
    BusSd = 12,
    BusMmc = 13,
    BusVirtual = 14,
    BusFileBacked = 15,
    BusNvme = 17,
};

// The bus of /sys/block/<disk>. False with errno when the disk is gone.
bool QueryBusType(const std::string& disk, int& busType);

struct DiskStrings {
    std::string vendor;  // device/vendor, padding kept
    std::string model;   // device/model, padding kept
    std::string serial;  // the USB device's serial, else the disk's own; empty when none
    std::string port;    // the USB device's port path in sysfs ("2-1.4.2": bus, then each hub's port); empty when none
};
// False with errno when the disk is gone; missing strings stay empty.
bool QueryDiskStrings(const std::string& disk, DiskStrings& strings);

}  // namespace tarnwick::platform

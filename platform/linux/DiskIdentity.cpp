#include "platform/linux/DiskIdentity.h"

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/linux/SysRoot.h"
#include "platform/linux/SysfsText.h"

namespace tarnwick::platform {

namespace {

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// "ata3", "host0": the word followed by digits only.
bool IsNumbered(const std::string& component, std::string_view word) {
    if (component.size() <= word.size() || component.compare(0, word.size(), word) != 0) return false;
    for (size_t i = word.size(); i < component.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(component[i]))) return false;
    return true;
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// The resolved device folder of the disk; empty for disks with no device
// behind them (loop, device-mapper, md).
std::string DeviceFolder(const std::string& disk) { return RealPath(SysPath("/sys/block/" + disk + "/device")); }

// The USB device (the folder with idVendor) above the disk's device, or empty.
std::string UsbDeviceFolder(const std::string& deviceFolder) {
    if (deviceFolder.empty()) return {};
    std::string top = RealPath(SysPath("/sys/devices"));
    if (top.empty()) return {};
    std::string folder = deviceFolder;
    while (folder.size() > top.size() && folder.compare(0, top.size(), top) == 0) {
        if (PathExists(folder + "/idVendor")) return folder;
        folder.erase(folder.rfind('/'));
    }
    return {};
}

// "2-1.4.2": the bus number, a dash, the port on the root hub and the port
// on each hub below it, dot-separated. Anything else (a root hub "usb2") is
// no port.
std::string UsbPortOf(const std::string& name) {
    bool digit = false, dash = false;
    for (char c : name) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digit = true;
        } else if ((c == '-' && !dash) || (c == '.' && dash)) {
            if (!digit) return {};
            dash = true;
            digit = false;
        } else {
            return {};
        }
    }
    return dash && digit ? name : std::string();
}

int AtaBus(const std::string& deviceFolder, const std::string& ataPort) {
    // A parallel ATA link reports no SATA speed.
    std::string portFolder = deviceFolder.substr(0, deviceFolder.find("/" + ataPort + "/") + ataPort.size() + 1);
    for (const auto& link : FolderNames(portFolder)) {
        if (!IsNumbered(link, "link")) continue;
        std::string speed;
        if (ReadSysfsText(portFolder + "/" + link + "/ata_link/" + link + "/sata_spd", speed) && speed == "<unknown>")
            return BusAta;
    }
    return BusSata;
}

}  // namespace

bool QueryBusType(const std::string& disk, int& busType) {
    busType = BusUnknown;
    const std::string block = SysPath("/sys/block/" + disk);
    std::string blockFolder = RealPath(block);
    if (blockFolder.empty()) return false;

    std::string device = DeviceFolder(disk);
    if (!UsbDeviceFolder(device).empty()) {
        busType = BusUsb;
        return true;
    }
    if (StartsWith(disk, "loop")) {
        busType = BusFileBacked;
        return true;
    }
    if (StartsWith(disk, "nvme")) {
        busType = BusNvme;
        return true;
    }
    if (StartsWith(disk, "mmcblk")) {
        std::string type;
        ReadSysfsText(block + "/device/type", type);
        busType = type == "MMC" ? BusMmc : BusSd;
        return true;
    }
    const std::string& path = device.empty() ? blockFolder : device;
    std::string ataPort;
    bool scsiHost = false, virtio = false, nvme = false, isVirtual = false;
    for (const auto& part : Components(path)) {
        if (IsNumbered(part, "ata") && ataPort.empty()) ataPort = part;
        if (IsNumbered(part, "host")) scsiHost = true;
        if (IsNumbered(part, "virtio")) virtio = true;
        if (IsNumbered(part, "nvme")) nvme = true;
        if (part == "virtual") isVirtual = true;
    }
    if (nvme) busType = BusNvme;
    else if (!ataPort.empty()) busType = AtaBus(path, ataPort);
    else if (virtio) busType = BusVirtual;
    else if (scsiHost) busType = BusScsi;
    else if (isVirtual) busType = BusVirtual;
    return true;
}

bool QueryDiskStrings(const std::string& disk, DiskStrings& strings) {
    strings = {};
    const std::string block = SysPath("/sys/block/" + disk);
    if (!PathExists(block)) return false;
    ReadSysfsText(block + "/device/vendor", strings.vendor);
    if (StartsWith(strings.vendor, "0x")) strings.vendor.clear();  // a bus id (virtio), not a name
    ReadSysfsText(block + "/device/model", strings.model);
    std::string usb = UsbDeviceFolder(DeviceFolder(disk));
    if (!usb.empty()) {
        ReadSysfsText(usb + "/serial", strings.serial);
        strings.port = UsbPortOf(usb.substr(usb.rfind('/') + 1));
    } else if (!ReadSysfsText(block + "/device/serial", strings.serial)) {
        ReadSysfsText(block + "/serial", strings.serial);
    }
    errno = 0;
    return true;
}

}  // namespace tarnwick::platform

// Placeholder until discovery lands: an empty table.
#include "drives/Discovery.h"

#include "log/Log.h"

namespace tarnwick {

void DiscoverDrives() {
    LogWrite(LogNormal, "Getting list of eligible removable USB drives...");
    driveTable.Clear();
}

int ReadDrivePartitions(const DriveRecord&, std::vector<PartitionRecord>&) { return -1; }

}  // namespace tarnwick

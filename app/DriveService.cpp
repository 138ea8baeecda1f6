/*
 * Picks how the drives are reached: with access.throughHelper a service that runs the helper
 * command, otherwise one that works in this process.
 */
#include "app/DriveService.h"

#include "app/DriveHelper.h"
#include "app/LocalDriveService.h"

namespace tarnwick {

std::unique_ptr<DriveService> MakeDriveService(const DriveAccess& access, DriveServiceEvents& events,
                                               QObject* parent) {
    if (access.throughHelper) return std::make_unique<DriveHelper>(events, access.helperCommand, parent);
    return std::make_unique<LocalDriveService>(events, parent);
}

}  // namespace tarnwick

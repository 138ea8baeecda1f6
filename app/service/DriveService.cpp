/*
 * Chooses the kind of drive service from throughHelper alone; an empty helperCommand is passed on
 * as it is and does not lead to the local service.
 */
#include "app/service/DriveService.h"

#include "app/service/DriveHelper.h"
#include "app/service/LocalDriveService.h"

namespace tarnwick {

std::unique_ptr<DriveService> MakeDriveService(const DriveAccess& access, DriveServiceEvents& events,
                                               QObject* parent) {
    if (access.throughHelper) return std::make_unique<DriveHelper>(events, access.helperCommand, parent);
    return std::make_unique<LocalDriveService>(events, parent);
}

}  // namespace tarnwick

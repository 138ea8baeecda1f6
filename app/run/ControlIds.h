// The ids of the main window's controls and of its dialogs. Every control
// carries its id as its objectName ("1009" for the Run button), so tests and
// run control find them by id.
#pragma once

#include <QString>

namespace tarnwick {

enum ControlId : int {
    IdOk = 1,                // Enter; the OK buttons of the About and completion dialogs
    IdExit = 2,              // "E&xit", Esc, the close box
    IdFileBox = 1002,        // the image file box
    IdLogPane = 1005,
    IdWriteAction = 1006,
    IdCreateAction = 1007,
    IdBrowse = 1008,
    IdRun = 1009,
    IdHelp = 1010,
    IdAbout = 1011,
    IdZeroAction = 1012,
    IdProgressBar = 1013,
    IdAboutText = 1015,
    IdUfdVerification = 1016,  // never shown, always disabled
    IdRefreshDrives = 1017,
    IdSelectAll = 1018,
    IdSelectNone = 1019,
    IdStep2Group = 1021,
    IdStep3Group = 1022,
    IdTitle = 1023,
    IdStep4Group = 1024,
    IdBannerTimer = 1025,
    IdBannerText = 1028,
    IdVerifyOption = 1029,
    IdBootOnlyOption = 1030,
    IdExtendOption = 1031,
    IdReformatAction = 1032,
    IdStep1Heading = 1033,
    IdLogGroup = 1034,
    IdDriveTree = 1035,
    IdDrivesSelected = 1037,
    IdBlockMapOption = 1040,   // "Use block map when found"
    IdCapacityOption = 1041,   // "Check real capacity first"
    IdSignedMapsOption = 1042,  // "Only signed block maps"
    IdPlainImageOption = 1043,  // "Plain image (no header)"
    IdSha256Box = 1044,        // "SHA-256" beside the image (Write)
};

inline QString IdName(int id) { return QString::number(id); }

}  // namespace tarnwick

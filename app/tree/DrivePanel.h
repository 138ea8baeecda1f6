// The parts of the window that show the drives, as the drive tree's code
// sees them: the table, its tree, the overall bar, the count of checked
// drives and the way to the drives. The window is one.
#pragma once

class QProgressBar;
class QTreeWidget;

namespace tarnwick {

class DriveService;
struct DriveTable;

class DrivePanel {
public:
    virtual DriveTable& Table() = 0;
    virtual QTreeWidget& Tree() = 0;
    virtual QProgressBar& ProgressBar() = 0;
    // Recounts the checked drives into "Drives Selected: %u".
    virtual void UpdateDriveCount() = 0;
    virtual DriveService& Drives() = 0;
    // Whether the controls are off, as they are exactly while a run is active.
    virtual bool ControlsOff() const = 0;

protected:
    ~DrivePanel() = default;
};

}  // namespace tarnwick

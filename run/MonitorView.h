// What the progress monitor changes in the window. The window implements it
// by handing every call to the UI thread; only ShowCompletion waits (for the
// user to close the banner), every other call returns at once.
#pragma once

#include <string>

namespace tarnwick {

// Images of the drive tree's image list.
enum TreeImage : int {
    ImageLampLit = 0,
    ImageLampDark = 1,
    ImageDrive = 2,
    ImagePartition = 3,
    ImageDone = 4,
    ImageFailed = 5,
};

// Item data of the drive tree's lines.
enum TreeItemKind : int { ItemDrive = 0, ItemPartition = 1, ItemStatus = 2, ItemStatusFailed = 3 };

class MonitorView {
public:
    virtual ~MonitorView() = default;
    // Overall bar: marquee (Reformat) or position 0.
    virtual void StartProgressBar(bool marquee) = 0;
    // Removes the partition lines under the drive of this slot.
    virtual void RemovePartitionLines(int slot) = 0;
    // Adds the status line as the first child of the drive's line, no check box.
    virtual void AddStatusLine(int slot, const std::string& text, int image, int itemKind) = 0;
    // Changes the status line: its text when text is given, its images (both)
    // when image >= 0, its item data when itemKind >= 0. The monitor calls it
    // only with what changed.
    virtual void SetStatusLine(int slot, const std::string* text, int image, int itemKind) = 0;
    virtual void SetProgress(int percent) = 0;
    // Shows "Imaging Completed!" or "Imaging Failed!" and waits until closed.
    virtual void ShowCompletion(bool failed) = 0;
    virtual void EnableControls() = 0;
    // End of the bar: marquee off and 0 (Reformat), 100 after success.
    virtual void FinishProgressBar(bool marquee, bool failed) = 0;
};

}  // namespace tarnwick

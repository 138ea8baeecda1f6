// The Create action: every selected drive read from its first byte to its
// last into an image file of its own, all drives side by side, each by its
// own worker: a 512-byte header, then the drive's bytes; MD5, SHA-1 and the
// byte sum taken on the way; the new file verified where asked; a short
// image log beside it. The drive is only read: its volumes stay mounted.
#pragma once

#include <functional>
#include <string>

#include "drives/DriveTable.h"
#include "jobs/frame/JobFrame.h"

namespace tarnwick {

// The image path of the drive with `index` (0, 1, ... among the drives
// whose worker started) when `selectedCount` drives take part: the path as
// given for one drive, "<stem>_%03u<extension>" for several.
std::string CreateImagePath(const std::string& path, unsigned selectedCount, unsigned index);

// Fills the selected records, numbers their image files in table order and
// starts one CreateWorker per drive; the workers wait for RunState Running.
// showError shows a message over the main window (UI thread). Sets RunState
// StartFailed when no worker could be started.
void StartCreateJob(DriveTable& table, const JobOptions& options,
                    const ShowErrorBox& showError);

// The worker of one drive: 1 when the image was made (and verified where
// asked) and its log written; the record's status and statusText tell the
// outcome.
int CreateWorker(DriveRecord& drive);

// Why `path` cannot take the images of the drives selected in `table`: a
// device node or another special file, a folder, or a place on one of the
// selected drives (every numbered name is looked at when several drives are
// selected). The refusal's text for the user; empty when the path will do.
std::string CreateTargetProblem(const std::string& path, const DriveTable& table);

}  // namespace tarnwick

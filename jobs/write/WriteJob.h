// The Write action: one image file written to every selected drive side by
// side, each drive by its own worker, the image's first block last, then
// verified and its last NTFS partition grown where asked.
#pragma once

#include <functional>
#include <string>

#include "drives/DriveTable.h"
#include "jobs/frame/JobFrame.h"

namespace tarnwick {


// Opens the image once, recognises its header, asks about each drive that
// is smaller than the image, fills the selected records and starts one
// WriteWorker per drive; the workers wait for RunState Running. Sets
// RunState StartFailed when the image cannot be read or no worker started.
//
// With useBlockMap, a block map beside the image (FindBlockMap) is read and
// checked before any question; a map that fails a check refuses the run
// (logged, shown, every selected drive Failed, StartFailed), one that passes
// makes every drive write and verify only the mapped ranges, its progress
// counting mapped bytes. A drive smaller than the map's ImageSize is not
// asked about: its worker refuses it before opening it, and the other
// drives go on. A signed map's signature is checked with the map (its
// signer logged); with requireSignedBmap an unsigned map refuses the run as
// a failed check does. A map whose ranges carry no checksums is verified
// against the image itself. A map's name that is there but no regular file is logged
// and the image written whole. With
// checkCapacity every drive's real capacity is checked once it is taken
// over, before the first write.
void StartWriteJob(DriveTable& table, const JobOptions& options, const AskYesNo& ask, const ShowErrorBox& showError);

// The worker of one drive; the record's status and statusText tell the outcome.
int WriteWorker(DriveRecord& drive);

// The image-file offset of the next data byte: imageBytes, behind the
// 512-byte header when the image has one.
uint64_t CurrentImageOffset(const DriveRecord& drive);

}  // namespace tarnwick

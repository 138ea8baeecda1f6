// The Write action: one image file written to every selected drive side by
// side, each drive by its own worker, the image's first block last, then
// verified and its last NTFS partition grown where asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "drives/DriveTable.h"
#include "image/ImageSource.h"
#include "jobs/frame/JobFrame.h"

namespace tarnwick {

// What one write keeps of its image for the next write of the same image
// (a station's sticks, each its own run): the image pass of a file read by
// the drives, or the decoded image of one stream, kept whole in its spill
// file, with the digests and map checks taken once. It serves while the
// image file (and its map) keep their device, inode, size and modification
// time, and, decoded, while every block is still kept; else the next write
// makes its own and keeps that. An address is never kept.
class WriteImageKeep {
public:
    WriteImageKeep();
    ~WriteImageKeep();  // lets the decoder stop once no drive reads it
    WriteImageKeep(const WriteImageKeep&) = delete;
    WriteImageKeep& operator=(const WriteImageKeep&) = delete;

    struct Key {
        FileIdentity image;
        FileIdentity mapFile;  // zeros without a map
        bool operator==(const Key&) const = default;
    };
    struct State;
    std::unique_ptr<State> state_;
};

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
// With `keep`, the image kept there is used again where it still serves,
// and this run's is kept there otherwise.
void StartWriteJob(DriveTable& table, const JobOptions& options, const AskYesNo& ask, const ShowErrorBox& showError,
                   WriteImageKeep* keep = nullptr);

// The worker of one drive; the record's status and statusText tell the outcome.
int WriteWorker(DriveRecord& drive);

// The image-file offset of the next data byte: imageBytes, behind the
// 512-byte header when the image has one.
uint64_t CurrentImageOffset(const DriveRecord& drive);

}  // namespace tarnwick

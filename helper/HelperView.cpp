/*
 * Turns the monitor's view calls into JSON objects told apart by their "type" and hands them to
 * the outbox. The two calls that carry a status line also attach a snapshot of the slot's record
 * in the drive table, so the receiver gets numbers beside the text. Nothing comes back from a
 * post, so a lost connection does not show here.
 */
#include "helper/HelperView.h"

#include "drives/DriveTable.h"
#include "helper/protocol/Messages.h"

namespace tarnwick::helper {

namespace {

// The default takes in the statuses not named here, so a new DriveStatus would be shown as waiting
// until it gets a case.
DrivePhase PhaseOf(DriveStatus status) {
    switch (status) {
        case DriveStatus::Working: return DrivePhase::Writing;
        case DriveStatus::Verifying: return DrivePhase::Verifying;
        case DriveStatus::Extending: return DrivePhase::Extending;
        case DriveStatus::Reformatting: return DrivePhase::Reformatting;
        case DriveStatus::Done: return DrivePhase::Done;
        case DriveStatus::Failed: return DrivePhase::Failed;
        case DriveStatus::Aborted: return DrivePhase::Aborted;
        default: return DrivePhase::Waiting;
    }
}

// Where the slot's drive stands, beside the line that shows it.
nlohmann::json ProgressOf(int slot) {
    // A slot outside the table, such as -1, yields JSON null, so "progress" is present but holds
    // no object.
    if (slot < 0 || slot >= MaxDrives) return {};
    const DriveRecord& drive = driveTable.records[static_cast<size_t>(slot)];
    DriveProgress progress;
    // Each value is loaded on its own while a worker may be changing the record: the phase and the
    // byte counts can be from slightly different moments.
    progress.phase = PhaseOf(drive.status.load());
    progress.imageBytes = drive.imageBytes.load();
    progress.imageSize = drive.imageSize.load();
    progress.driveBytes = drive.driveBytes.load();
    progress.verifyAfter = drive.verifyAfter;
    return progress;
}

}  // namespace

void HelperView::StartProgressBar(bool marquee) { out_.Post({{"type", "barStart"}, {"marquee", marquee}}); }

void HelperView::RemovePartitionLines(int slot) { out_.Post({{"type", "partitionsRemoved"}, {"slot", slot}}); }

void HelperView::AddStatusLine(int slot, const std::string& text, int image, int itemKind) {
    out_.Post({{"type", "statusAdded"},
               {"slot", slot},
               {"text", text},
               {"image", image},
               {"kind", itemKind},
               {"progress", ProgressOf(slot)}});
}

void HelperView::SetStatusLine(int slot, const std::string* text, int image, int itemKind) {
    nlohmann::json message{
        {"type", "status"}, {"slot", slot}, {"image", image}, {"kind", itemKind}, {"progress", ProgressOf(slot)}};
    // A null pointer leaves "text" out of the message, whereas an empty string is sent as an empty
    // text.
    if (text) message["text"] = *text;
    out_.Post(std::move(message));
}

void HelperView::SetProgress(int percent) { out_.Post({{"type", "progress"}, {"percent", percent}}); }

void HelperView::ShowCompletion(bool failed) {
    // Stored before the post, so Failed() already has the outcome when the message goes out. It
    // starts as true: a run that never gets here counts as failed.
    failed_ = failed;
    out_.Post({{"type", "banner"}, {"failed", failed}});
}

void HelperView::EnableControls() { out_.Post({{"type", "controls"}}); }

void HelperView::FinishProgressBar(bool marquee, bool failed) {
    out_.Post({{"type", "barEnd"}, {"marquee", marquee}, {"failed", failed}});
}

}  // namespace tarnwick::helper

/*
 * Takes the selected drives through everything that is asked before a run and returns how many are
 * left, 0 meaning that the run must not start. The checks come first, then the round over the
 * drives, then a create's overwrite question and the final warning. The round keeps its answers in
 * the table's `selected` flags, so the drives are counted anew after it. A missing callback that
 * would have to give consent counts as a refusal.
 */
#include "run/RunConfirm.h"

#include "common/Text.h"
#include "log/Log.h"
#include "run/RunChecks.h"
#include "run/RunTexts.h"

namespace tarnwick {

namespace {

unsigned CountSelected(const DriveTable& table) {
    unsigned count = 0;
    for (const auto& drive : table.records)
        if (drive.selected && drive.InUse()) ++count;
    return count;
}

// A refusal: logged at level 1, then shown.
unsigned Refuse(const ConfirmCalls& calls, const std::string& text) {
    LogText(LogNormal, text);
    if (calls.notice) calls.notice(text);
    return 0;
}

}  // namespace

unsigned ConfirmRun(DriveTable& table, ActionType action, const std::string& imagePath, const ConfirmCalls& calls) {
    // Clears the flag on unused slots, since the round below looks at `selected` alone.
    for (auto& drive : table.records)
        if (!drive.InUse()) drive.selected = false;
    if (CountSelected(table) == 0)
        return Refuse(calls, "No drives selected, please select atleast one drive first (Step 1).");
    if (std::string problem = ImagePathProblem(action, imagePath, table); !problem.empty())
        return Refuse(calls, problem);

    for (size_t slot = 0; slot < table.records.size(); ++slot) {
        DriveRecord& drive = table.records[slot];
        if (!drive.selected) continue;
        std::string driveText = CutToFit(calls.driveText ? calls.driveText(drive) : drive.devicePath, MessageCapacity);
        std::string question = DriveQuestion(action, imagePath, driveText);
        // DriveQuestion gives no text for an action it does not know, and without a question
        // nothing may run.
        if (question.empty()) return 0;
        const int answer = calls.askDrive ? calls.askDrive(question) : AnswerCancel;
        if (answer == AnswerCancel) {
            // The checks stay as the user left them; nothing is asked or run.
            LogWrite(LogNormal, "User chose to abort action.");
            return 0;
        }
        if (answer == AnswerYes) {
            LogText(LogNormal, "Selected - Disk " + driveText);
        } else if (answer == AnswerNo) {
            drive.selected = false;
            LogText(LogNormal, "Removed - Disk " + driveText);
        } else if (answer == AnswerYesAll || answer == AnswerNoAll) {
            // Starts at the current slot, so the drive just asked about is covered too. With slots
            // 0 to 2 selected, Yes for 0 and AnswerNoAll for 1 clear 1 and 2, and the count below
            // is 1.
            for (size_t rest = slot; rest < table.records.size(); ++rest) {
                DriveRecord& other = table.records[rest];
                if (!other.selected) continue;
                if (answer == AnswerNoAll) other.selected = false;
                LogWrite(LogNormal, answer == AnswerYesAll ? "Selected - Disk %u (%s)" : "Removed - Disk %u (%s)",
                         other.diskNumber, ShownName(other));
            }
            break;
        }
    }
    if (calls.roundDone) calls.roundDone();

    const unsigned count = CountSelected(table);
    if (count == 0) {
        LogWrite(LogNormal, "No drives selected.");
        return 0;
    }
    if (action == ActionType::Create) {
        // Needs the count taken after the round, which decides between the path itself and the
        // numbered names.
        const std::vector<ExistingTarget> existing = ExistingCreateTargets(imagePath, count);
        if (!existing.empty() && (!calls.overwrite || !calls.overwrite(OverwriteQuestion(existing)))) {
            LogWrite(LogNormal, "Not overwriting %s: nothing was created.", Printable(existing[0].path).c_str());
            return 0;
        }
    }
    if (!calls.finalWarning || !calls.finalWarning(FinalWarning(action, count, imagePath))) {
        LogWrite(LogNormal, "User chose to abort action.");
        return 0;
    }
    return count;
}

}  // namespace tarnwick

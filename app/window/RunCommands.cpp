/*
 * Carries a press of the Run button from the window to the drive service. OnRun reads the run
 * state first: a pending run is stopped at once, an active one goes to RequestAbort, and an idle
 * one passes the checks, ConfirmSelection and the filling of JobOptions before Run is called.
 * ConfirmSelection copies the tree's check marks into the drive table and lets the shared
 * ConfirmRun ask its questions through callbacks that open the window's boxes. The functions open
 * dialogs and belong on the window's thread; takeBusyDrive is written to be called from a worker.
 */
#include "app/window/RunCommands.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QString>

#include "app/run/ConfirmDriveDialog.h"
#include "app/tree/DriveTree.h"
#include "app/window/ImageFile.h"
#include "app/window/MainWindow.h"
#include "app/run/RunBoxes.h"
#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/ByteStream.h"
#include "jobs/fetch/WebFetcher.h"
#include "log/Log.h"
#include "run/RunAbort.h"
#include "run/RunConfirm.h"

namespace tarnwick {

namespace {

// The dialog's results are the answers of the shared confirmation round.
constexpr bool SameAnswer(int result, DriveAnswer answer) { return result == static_cast<int>(answer); }
// calls.askDrive returns the dialog's result without translating it, so a renumbering on either
// side has to stop the build here.
static_assert(SameAnswer(ConfirmCancel, AnswerCancel) && SameAnswer(ConfirmYes, AnswerYes) &&
              SameAnswer(ConfirmYesAll, AnswerYesAll) && SameAnswer(ConfirmNo, AnswerNo) &&
              SameAnswer(ConfirmNoAll, AnswerNoAll));

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A drive without a tree item counts as unchecked.
bool TreeItemChecked(const DriveRecord& drive) {
    QTreeWidgetItem* item = TreeItemOf(drive);
    return item && item->checkState(0) == Qt::Checked;
}

}  // namespace

unsigned ConfirmSelection(MainWindow& window) {
    DriveTable& table = window.Table();
    const ActionType action = currentAction.load();

    // Every record is set anew, so a mark left from an earlier round cannot bring in a drive that
    // is now unchecked or no longer in use.
    for (auto& drive : table.records) drive.selected = drive.InUse() && TreeItemChecked(drive);
    // Stays empty for Zero and Reformat, even when the file box still holds text. OnRun cuts the
    // path to the same length, so the path confirmed is the path run.
    std::string imagePath;
    if (action == ActionType::Write || action == ActionType::Create)
        imagePath = CutToFit(window.ImagePath().toStdString(), 4096);

    ConfirmCalls calls;
    calls.notice = [&window](const std::string& text) { ShowBox(&window, "Tarnwick - Notification", text); };
    calls.driveText = [](const DriveRecord& drive) {
        QTreeWidgetItem* item = TreeItemOf(drive);
        return item ? item->text(0).toStdString() : drive.devicePath;
    };
    calls.askDrive = [&window](const std::string& question) { return ConfirmDriveDialog(Q(question), &window); };
    // Show the outcome in the tree.
    calls.roundDone = [&table] {
        // A drive whose selected flag the round has cleared loses its check mark. Setting a check
        // state also fires itemChanged, which ConnectCommands ties to the count of selected
        // drives.
        for (auto& drive : table.records) {
            if (!drive.InUse()) continue;
            if (QTreeWidgetItem* item = TreeItemOf(drive))
                item->setCheckState(0, drive.selected ? Qt::Checked : Qt::Unchecked);
        }
    };
    // Anything but Yes, closing the box included, counts as a refusal; the same holds for the
    // final warning.
    calls.overwrite = [&window](const std::string& question) {
        return ShowBox(&window, "Tarnwick - Warning", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    calls.finalWarning = [&window](const std::string& text) {
        return ShowBox(&window, "Tarnwick - FINAL WARNING", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    return ConfirmRun(table, action, imagePath, calls);
}

void RequestAbort(MainWindow& window) {
    if (runState.load() != RunState::Running) return;
    // A null result means that the action may be aborted; otherwise the text is the reason shown,
    // and the run goes on.
    if (const char* refusal = AbortRefusal(currentAction.load())) {
        Refuse(&window, "Tarnwick - Warning", refusal);
        return;
    }
    QMessageBox question(QMessageBox::Warning, "Tarnwick - Warning",
                         "Warning: Aborting the process now will/can render the drive as unreadable or leave the image "
                         "file incomplete. Re-formating of the drive may also be needed if writing to the drive.\n\n"
                         "Aborting is NOT RECOMMENDED!\n\nContinue?",
                         QMessageBox::Yes | QMessageBox::No, &window);
    // Enter and Escape both answer No, so a stray key leaves the run going.
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes) return;
    // The run may have ended while the question was open.
    window.Drives().Abort();
}

void OnRun(MainWindow& window) {
    const ActionType action = currentAction.load();
    const RunState state = runState.load();
    LogWrite(LogDebug, "OnRun() - Current Tarnwick status: %d. Requested Action: %s", static_cast<int>(state),
             ActionName(action));
    // Looked at before the state, so that a run still being set up is stopped without the warning
    // RequestAbort shows.
    if (window.Drives().RunPending()) {
        // Being set up (an address fetched, the helper's checks): nothing
        // is written yet, so the button stops it at once.
        LogWrite(LogDebug, "OnRun() - the run is being started by the drive helper: it is stopped.");
        window.Drives().Abort();
        return;
    }
    // From here on the state must be Idle; each other state ends in this block and starts nothing.
    if (state != RunState::Idle) {
        if (state == RunState::Running) {
            RequestAbort(window);
        } else if (state == RunState::Aborting) {
            Notice(&window, "Abortion in progress. Please wait...");
        } else {
            LogWrite(LogDebug, "Unknown Tarnwick status: %d", static_cast<int>(state));
        }
        return;
    }
    if (refreshNeeded) {
        Notice(&window, "Available drives on the system may have changed. Please refresh drives before continuing.");
        return;
    }
    const std::string sha256 = window.Sha256().toStdString();
    // Checked before the drive questions, so that a digest of, say, 63 digits is refused before
    // anything is asked. Text left in the box does not hold up the other actions, which never
    // receive it.
    if (action == ActionType::Write && !sha256.empty() && !IsSha256Hex(sha256)) {
        Notice(&window, "The SHA-256 beside the image (Step 3) must be 64 hexadecimal digits, or left empty. Nothing was "
               "written.");
        return;
    }
    unsigned count = ConfirmSelection(window);
    // Nothing in the window has been switched over yet, so returning is enough to leave it ready
    // for another try.
    if (count == 0) return;
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);

    const bool bootOnly = window.BootOnlyOption().isChecked();
    window.EnableControls(false);
    window.SetRunButtonText("Abort");

    // The controls are read into plain values here, on the window's thread, so the run need not
    // touch the widgets for them.
    JobOptions options;
    options.action = action;
    options.imagePath = CutToFit(window.ImagePath().toStdString(), 4096);
    options.verify = window.VerifyOption().isChecked();
    options.extend = window.ExtendOption().isChecked();
    options.bootOnly = bootOnly;
    options.useBlockMap = window.BlockMapOption().isChecked();
    options.checkCapacity = window.CapacityOption().isChecked();
    options.requireSignedBmap = window.SignedMapsOption().isChecked();
    options.plainImage = window.PlainImageOption().isChecked();
    if (action == ActionType::Write) options.sha256 = sha256;
    // An address is fetched by this process, as the window's user.
    if (action == ActionType::Write) options.fetcher = MakeWebFetcher();
    // A drive a program still holds: asked on the window's thread while its
    // worker waits (in one process; through the helper, the helper asks).
    // An abort under way answers No.
    options.takeBusyDrive = [&window](const std::string& text) {
        // Answered without queueing a question. The state is read again on the window's thread,
        // because an abort may begin between the two.
        if (runState.load() == RunState::Aborting) return false;
        bool yes = false;
        // The blocking call keeps text and yes alive while the inner lambda uses them by
        // reference. Called from the window's own thread it would deadlock.
        QMetaObject::invokeMethod(
            &window,
            [&] {
                yes = runState.load() != RunState::Aborting &&
                      ShowBox(&window, "Tarnwick - Warning", text, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) == QMessageBox::Yes;
            },
            Qt::BlockingQueuedConnection);
        return yes;
    };
    // The options carry a callback that holds the window by reference, so the window must outlive
    // the run.
    window.Drives().Run(options, count);
}

}  // namespace tarnwick

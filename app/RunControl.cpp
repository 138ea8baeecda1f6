/*
 * Takes a press of the Run button through to a running job, or to an abort if a run is already
 * active. OnRun checks the state, has ConfirmSelection question the user, gathers the options and
 * then hands them to the drive helper or starts the jobs and the monitor in this process. The
 * globals runState, currentAction and refreshNeeded link one press to the next. The monitor
 * reports through RunWindowView, which passes calls on to MonitorBridge and so to the window's
 * thread. EndRunControl must come last, to join that thread.
 */
#include "app/RunControl.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QString>

#include <memory>
#include <system_error>
#include <thread>

#include "app/ConfirmDriveDialog.h"
#include "app/DriveHelper.h"
#include "app/DriveTree.h"
#include "app/Hotplug.h"
#include "app/ImageFile.h"
#include "app/MainWindow.h"
#include "app/MonitorBridge.h"
#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/ByteStream.h"
#include "jobs/fetch/WebFetcher.h"
#include "log/Log.h"
#include "run/RunAbort.h"
#include "run/RunConfirm.h"
#include "run/RunStart.h"

namespace tarnwick {

namespace {

// Kept at file scope because the monitor goes on after OnRun has returned. A std::thread still
// joinable at its destruction ends the program, hence EndRunControl.
std::thread monitorThread;
std::unique_ptr<MonitorBridge> monitorBridge;

// The window's view of a run, which at the run's end also shows the run's
// drives as they are now (ShowVolumesAfterRun), once the controls are back.
class RunWindowView : public MonitorView {
public:
    // The wrapped view is held by reference and not owned, so it must outlive this object.
    explicit RunWindowView(MonitorView& window) : window_(window) {}
    void StartProgressBar(bool marquee) override { window_.StartProgressBar(marquee); }
    void RemovePartitionLines(int slot) override { window_.RemovePartitionLines(slot); }
    void AddStatusLine(int slot, const std::string& text, int image, int itemKind) override {
        window_.AddStatusLine(slot, text, image, itemKind);
    }
    void SetStatusLine(int slot, const std::string* text, int image, int itemKind) override {
        window_.SetStatusLine(slot, text, image, itemKind);
    }
    void SetProgress(int percent) override { window_.SetProgress(percent); }
    void ShowCompletion(bool failed) override { window_.ShowCompletion(failed); }
    void EnableControls() override {
        window_.EnableControls();
        // Queued after the bridge's own queued call to the same thread, so the controls are
        // enabled before the volumes are shown. The call runs on the window's thread, since it
        // works on widgets.
        QMetaObject::invokeMethod(mainWindow, [window = mainWindow] { ShowVolumesAfterRun(*window); },
                                  Qt::QueuedConnection);
    }
    void FinishProgressBar(bool marquee, bool failed) override { window_.FinishProgressBar(marquee, failed); }

private:
    MonitorView& window_;
};
// Declared after monitorBridge, to which it refers, so at program end it is destroyed first.
std::unique_ptr<RunWindowView> runView;

// The dialog's results are the answers of the shared confirmation round.
constexpr bool SameAnswer(int result, DriveAnswer answer) { return result == static_cast<int>(answer); }
// ConfirmSelection passes the dialog's number on untranslated. If either set of values is
// renumbered, the build stops here instead of a No being read as a Yes.
static_assert(SameAnswer(ConfirmCancel, AnswerCancel) && SameAnswer(ConfirmYes, AnswerYes) &&
              SameAnswer(ConfirmYesAll, AnswerYesAll) && SameAnswer(ConfirmNo, AnswerNo) &&
              SameAnswer(ConfirmNoAll, AnswerNoAll));

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A message box over the main window. Its text is shown as it stands: a
// path in it (a file named "<b>...") is never taken for markup. A question
// left by Esc or its close box is answered No.
QMessageBox::StandardButton ShowBox(const char* caption, const std::string& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) {
    QMessageBox box(QMessageBox::Warning, caption, Q(text), buttons, mainWindow);
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // A box with only OK needs no such setting, as Qt lets Esc press a lone button.
    if (buttons.testFlag(QMessageBox::No)) box.setEscapeButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// A refusal: logged at level 1 and shown over the main window.
void Refuse(const char* caption, const std::string& text) {
    LogText(LogNormal, text);
    ShowBox(caption, text);
}

}  // namespace

void Notice(const std::string& text) { Refuse("Tarnwick - Notification", text); }

// Unlike Notice, this writes nothing to the log.
void ShowError(const std::string& text) { ShowBox("Tarnwick - Error", text); }

namespace {

// A drive without a line in the tree counts as not checked.
bool TreeItemChecked(const DriveRecord& drive) {
    QTreeWidgetItem* item = TreeItemOf(drive);
    return item && item->checkState(0) == Qt::Checked;
}

}  // namespace

bool AskAboutSmallDrive(const std::string& text) {
    return ShowBox("Tarnwick - Notification", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

// Copies the check boxes into the records' selected flags, lets ConfirmRun put its questions
// through the callbacks below, and returns its count. The callbacks capture the table by reference
// at most, which is enough because they are used within this call.
unsigned ConfirmSelection() {
    DriveTable& table = mainWindow->Table();
    const ActionType action = currentAction.load();

    // Every record is written, so a selection left from an earlier run can't survive in an unused
    // slot or an unchecked drive.
    for (auto& drive : table.records) drive.selected = drive.InUse() && TreeItemChecked(drive);
    // Stays empty for Zero and Reformat, which use no image.
    std::string imagePath;
    if (action == ActionType::Write || action == ActionType::Create)
        imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);

    ConfirmCalls calls;
    calls.notice = [](const std::string& text) { ShowBox("Tarnwick - Notification", text); };
    calls.driveText = [](const DriveRecord& drive) {
        QTreeWidgetItem* item = TreeItemOf(drive);
        return item ? item->text(0).toStdString() : drive.devicePath;
    };
    calls.askDrive = [](const std::string& question) { return ConfirmDriveDialog(Q(question), mainWindow); };
    // Show the outcome in the tree.
    calls.roundDone = [&table] {
        // Ticks are set from the selected flags, so a drive dropped during the questions loses its
        // tick.
        for (auto& drive : table.records) {
            if (!drive.InUse()) continue;
            if (QTreeWidgetItem* item = TreeItemOf(drive))
                item->setCheckState(0, drive.selected ? Qt::Checked : Qt::Unchecked);
        }
    };
    calls.overwrite = [](const std::string& question) {
        return ShowBox("Tarnwick - Warning", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    calls.finalWarning = [](const std::string& text) {
        return ShowBox("Tarnwick - FINAL WARNING", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    return ConfirmRun(table, action, imagePath, calls);
}

// Does nothing unless a run is active, gives the refusal text for an action that can't be aborted,
// and otherwise asks first. The abort goes to the helper when there is one, as the run is then its
// work, and to BeginAbort in this process when there is not.
void RequestAbort() {
    if (runState.load() != RunState::Running) return;
    if (const char* refusal = AbortRefusal(currentAction.load())) {
        Refuse("Tarnwick - Warning", refusal);
        return;
    }
    QMessageBox question(QMessageBox::Warning, "Tarnwick - Warning",
                         "Warning: Aborting the process now will/can render the drive as unreadable or leave the image "
                         "file incomplete. Re-formating of the drive may also be needed if writing to the drive.\n\n"
                         "Aborting is NOT RECOMMENDED!\n\nContinue?",
                         QMessageBox::Yes | QMessageBox::No, mainWindow);
    // Both Enter and Esc answer No, so a run is stopped only by a deliberate Yes.
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes) return;
    // The run may have ended while the question was open.
    if (driveHelper) driveHelper->Abort();
    else BeginAbort(currentAction.load());
}

void OnRun() {
    const ActionType action = currentAction.load();
    const RunState state = runState.load();
    LogWrite(LogDebug, "OnRun() - Current Tarnwick status: %d. Requested Action: %s", static_cast<int>(state),
             ActionName(action));
    // Tested before the state, because a start still pending while the state is Idle would
    // otherwise fall through and begin a second round of confirmation.
    if (driveHelper && driveHelper->RunPending()) {
        // Being set up (an address fetched, the helper's checks): nothing
        // is written yet, so the button stops it at once.
        LogWrite(LogDebug, "OnRun() - the run is being started by the drive helper: it is stopped.");
        driveHelper->Abort();
        return;
    }
    // From here only an idle program goes on: Running leads to the abort question, Aborting to a
    // notice, and another state is just logged.
    if (state != RunState::Idle) {
        if (state == RunState::Running) {
            RequestAbort();
        } else if (state == RunState::Aborting) {
            Notice("Abortion in progress. Please wait...");
        } else {
            LogWrite(LogDebug, "Unknown Tarnwick status: %d", static_cast<int>(state));
        }
        return;
    }
    // Set further down by each start, so a second run on the same drive list is refused as long as
    // the flag stands.
    if (refreshNeeded) {
        Notice("Available drives on the system may have changed. Please refresh drives before continuing.");
        return;
    }
    const std::string sha256 = mainWindow->Sha256().toStdString();
    // Checked before the drive questions, so a mistyped sum is reported before the user has
    // answered them all. An empty field passes, and other actions ignore the field.
    if (action == ActionType::Write && !sha256.empty() && !IsSha256Hex(sha256)) {
        Notice("The SHA-256 beside the image (Step 3) must be 64 hexadecimal digits, or left empty. Nothing was "
               "written.");
        return;
    }
    unsigned count = ConfirmSelection();
    // Nothing has been changed in the window's controls yet, so a refusal can simply return.
    if (count == 0) return;
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);

    DriveTable& table = mainWindow->Table();
    const bool bootOnly = mainWindow->BootOnlyOption().isChecked();
    mainWindow->EnableControls(false);
    // The same button now serves to stop the run, as OnRun leads to RequestAbort while the state
    // is Running.
    mainWindow->SetRunButtonText("Abort");

    // All choices are read from the widgets here, on the window's thread, so that the job works
    // from a plain copy.
    JobOptions options;
    options.action = action;
    // Cut to the same length as in ConfirmSelection, so the job gets the very path the user
    // confirmed.
    options.imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);
    options.verify = mainWindow->VerifyOption().isChecked();
    options.extend = mainWindow->ExtendOption().isChecked();
    options.bootOnly = bootOnly;
    options.useBlockMap = mainWindow->BlockMapOption().isChecked();
    options.checkCapacity = mainWindow->CapacityOption().isChecked();
    options.requireSignedBmap = mainWindow->SignedMapsOption().isChecked();
    options.plainImage = mainWindow->PlainImageOption().isChecked();
    // For other actions the field was not checked above, so its text is left out.
    if (action == ActionType::Write) options.sha256 = sha256;
    // An address is fetched by this process, as the window's user.
    if (action == ActionType::Write) options.fetcher = MakeWebFetcher();
    if (driveHelper) {
        // The helper re-checks what matters and runs the set-up; its
        // messages drive the same view.
        refreshNeeded = true;
        // The local start below, with its monitor thread, is not used in this case.
        driveHelper->Run(options);
        return;
    }
    StartJobs(table, options, AskAboutSmallDrive, ShowError);
    // Set even when the start failed, since the jobs may have touched the drives before that.
    refreshNeeded = true;

    if (runState.load() != RunState::StartFailed) {
        // The bridge comes first because the view keeps a reference to it. Both must exist before
        // the monitor thread starts calling them.
        monitorBridge = std::make_unique<MonitorBridge>(*mainWindow);
        runView = std::make_unique<RunWindowView>(*monitorBridge);
        // On success the monitor sees the run to its end, so the failure steps below are skipped.
        if (StartMonitor(monitorThread, table, count, bootOnly, *runView, ShowError)) return;
    }
    // The state returns to Idle only after this dialog is closed, and the controls come back last,
    // when a new run can be accepted.
    mainWindow->CompletionDialog(FailedBanner());
    runState = RunState::Idle;
    mainWindow->EnableControls(true);
}

// Called on the window's thread after the event loop has ended. The monitor must be past
// ShowCompletion by then: it waits there for this thread, and the join would never return.
void EndRunControl() {
    if (monitorThread.joinable()) monitorThread.join();
}

}  // namespace tarnwick

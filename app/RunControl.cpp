#include "app/RunControl.h"

#include <QMessageBox>
#include <QString>

#include <memory>
#include <system_error>
#include <thread>

#include "app/ConfirmDriveDialog.h"
#include "app/DriveTree.h"
#include "app/ImageFile.h"
#include "app/MainWindow.h"
#include "app/MonitorBridge.h"
#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "common/Text.h"
#include "log/Log.h"
#include "run/RunChecks.h"
#include "run/RunStart.h"
#include "run/RunTexts.h"

namespace tarnwick {

namespace {

std::thread monitorThread;
std::unique_ptr<MonitorBridge> monitorBridge;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A refusal: logged at level 1 and shown over the main window.
void Refuse(const char* caption, const std::string& text) {
    LogText(LogNormal, text);
    QMessageBox::warning(mainWindow, caption, Q(text));
}

void Notice(const std::string& text) { Refuse("Tarnwick - Notification", text); }

void ShowError(const std::string& text) { QMessageBox::warning(mainWindow, "Tarnwick - Error", Q(text)); }

bool TreeItemChecked(const DriveRecord& drive) {
    QTreeWidgetItem* item = TreeItemOf(drive);
    return item && item->checkState(0) == Qt::Checked;
}

// The set-up's question about a drive smaller than the image: Yes or No,
// No the default.
bool AskAboutSmallDrive(const std::string& text) {
    QMessageBox question(QMessageBox::Warning, "Tarnwick - Notification", Q(text), QMessageBox::Yes | QMessageBox::No);
    question.setDefaultButton(QMessageBox::No);
    return question.exec() == QMessageBox::Yes;
}

}  // namespace

unsigned ConfirmSelection() {
    DriveTable& table = mainWindow->Table();
    const ActionType action = currentAction.load();

    unsigned count = 0;
    for (auto& drive : table.records) {
        drive.selected = drive.InUse() && TreeItemChecked(drive);
        if (drive.selected) ++count;
    }
    if (count == 0) {
        Notice("No drives selected, please select atleast one drive first (Step 1).");
        return 0;
    }

    std::string imagePath;
    if (action == ActionType::Write || action == ActionType::Create)
        imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);
    if (std::string problem = ImagePathProblem(action, imagePath, table); !problem.empty()) {
        Notice(problem);
        return 0;
    }

    // Ask about each drive.
    for (size_t slot = 0; slot < table.records.size(); ++slot) {
        DriveRecord& drive = table.records[slot];
        if (!drive.selected || !drive.InUse()) continue;
        QTreeWidgetItem* item = TreeItemOf(drive);
        std::string driveText = CutToFit(item ? item->text(0).toStdString() : drive.devicePath, MessageCapacity);
        std::string question = DriveQuestion(action, imagePath, driveText);
        if (question.empty()) return 0;
        int answer = ConfirmDriveDialog(Q(question), mainWindow);
        if (answer == ConfirmYes) {
            LogText(LogNormal, "Selected - Disk " + driveText);
        } else if (answer == ConfirmNo) {
            drive.selected = false;
            LogText(LogNormal, "Removed - Disk " + driveText);
        } else if (answer == ConfirmYesAll || answer == ConfirmNoAll) {
            for (size_t rest = slot; rest < table.records.size(); ++rest) {
                DriveRecord& other = table.records[rest];
                if (!other.selected) continue;
                if (answer == ConfirmNoAll) other.selected = false;
                LogWrite(LogNormal, answer == ConfirmYesAll ? "Selected - Disk %u (%s)" : "Removed - Disk %u (%s)",
                         other.diskNumber, other.displayName.c_str());
            }
            break;
        }
        // Cancel: the drive stays selected and the round goes on.
    }

    // Show the outcome in the tree.
    count = 0;
    for (auto& drive : table.records) {
        if (!drive.InUse()) continue;
        if (QTreeWidgetItem* item = TreeItemOf(drive)) item->setCheckState(0, drive.selected ? Qt::Checked : Qt::Unchecked);
        if (drive.selected) ++count;
    }
    if (count == 0) {
        LogWrite(LogNormal, "No drives selected.");
        return 0;
    }

    QMessageBox warning(QMessageBox::Warning, "Tarnwick - FINAL WARNING", Q(FinalWarning(action, count, imagePath)),
                        QMessageBox::Yes | QMessageBox::No, mainWindow);
    warning.setDefaultButton(QMessageBox::No);
    if (warning.exec() != QMessageBox::Yes) {
        LogWrite(LogNormal, "User chose to abort action.");
        return 0;
    }
    return count;
}

void RequestAbort() {
    if (runState.load() != RunState::Running) return;
    if (currentAction.load() == ActionType::Reformat) {
        Refuse("Tarnwick - Warning",
               "Unable to abort operation at this time. Please wait for pending tasks to be completed.");
        return;
    }
    QMessageBox question(QMessageBox::Warning, "Tarnwick - Warning",
                         "Warning: Aborting the process now will/can render the drive as unreadable or leave the image "
                         "file incomplete. Re-formating of the drive may also be needed if writing to the drive.\n\n"
                         "Aborting is NOT RECOMMENDED!\n\nContinue?",
                         QMessageBox::Yes | QMessageBox::No, mainWindow);
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes) return;
    // The run may have ended while the question was open.
    if (runState.load() != RunState::Running) return;
    LogWrite(LogNormal, "Attempting to abort %s process...", ActionName(currentAction.load()));
    runState = RunState::Aborting;
}

void OnRun() {
    const ActionType action = currentAction.load();
    const RunState state = runState.load();
    LogWrite(LogDebug, "OnRun() - Current Tarnwick status: %d. Requested Action: %s", static_cast<int>(state),
             ActionName(action));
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
    if (refreshNeeded) {
        Notice("Available drives on the system may have changed. Please refresh drives before continuing.");
        return;
    }
    unsigned count = ConfirmSelection();
    if (count == 0) return;
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);

    DriveTable& table = mainWindow->Table();
    const bool bootOnly = mainWindow->BootOnlyOption().isChecked();
    mainWindow->EnableControls(false);
    mainWindow->SetRunButtonText("Abort");

    RunOptions options;
    options.action = action;
    options.imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);
    options.verify = mainWindow->VerifyOption().isChecked();
    options.extend = mainWindow->ExtendOption().isChecked();
    options.bootOnly = bootOnly;
    StartJobs(table, options, AskAboutSmallDrive, ShowError);
    refreshNeeded = true;

    if (runState.load() != RunState::StartFailed) {
        monitorBridge = std::make_unique<MonitorBridge>(*mainWindow);
        if (StartMonitor(monitorThread, table, count, bootOnly, *monitorBridge, ShowError)) return;
    }
    mainWindow->CompletionDialog(FailedBanner());
    runState = RunState::Idle;
    mainWindow->EnableControls(true);
}

void EndRunControl() {
    if (monitorThread.joinable()) monitorThread.join();
}

}  // namespace tarnwick

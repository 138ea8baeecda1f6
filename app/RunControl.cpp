#include "app/RunControl.h"

#include <QMessageBox>
#include <QString>

#include <sys/stat.h>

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
#include "drives/PathOverlap.h"
#include "jobs/write/ProgressMonitor.h"
#include "jobs/write/WriteJob.h"
#include "jobs/zero/ZeroJob.h"
#include "log/Log.h"

namespace tarnwick {

namespace {

std::thread monitorThread;
std::unique_ptr<MonitorBridge> monitorBridge;

constexpr const char* Placeholder = "<Please select a .bin, .img or .iso file>";

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A refusal: logged at level 1 and shown over the main window.
void Refuse(const char* caption, const std::string& text) {
    LogText(LogNormal, text);
    QMessageBox::warning(mainWindow, caption, Q(text));
}

void Notice(const std::string& text) { Refuse("Tarnwick - Notification", text); }

void ShowError(const std::string& text) { QMessageBox::warning(mainWindow, "Tarnwick - Error", Q(text)); }

std::string QuestionFor(ActionType action, const std::string& imagePath, const std::string& driveText) {
    switch (action) {
        case ActionType::Write:
            return Format(MessageCapacity,
                          "You have chosen to WRITE an image to the following USB drive.\n\n\tSOURCE: %s\n\tDESTINATION: "
                          "%s\n\nIs this correct?",
                          imagePath.c_str(), driveText.c_str());
        case ActionType::Create:
            return Format(MessageCapacity,
                          "You have chosen to CREATE an image of the following USB drive.\n\n\tSOURCE: %s\n\tDESTINATION: "
                          "%s\n\tNote: If more than a single drive is checked, the exact filename will be determined "
                          "during upon creation.\n\nIs this correct?",
                          driveText.c_str(), imagePath.c_str());
        case ActionType::Zero:
            return Format(MessageCapacity,
                          "You have chosen to ZERO the follwing USB Drive.\n\n%s\n\nIs this correct?", driveText.c_str());
        case ActionType::Reformat:
            return Format(MessageCapacity,
                          "You have chosen to REFORMAT the following USB Drive.\n\n%s\n\nIs this correct?",
                          driveText.c_str());
    }
    return {};
}

std::string FinalWarning(ActionType action, unsigned count, const std::string& imagePath) {
    std::string text;
    const char* destruction =
        "FINAL Warning: The contents of the selected drives will be replaced. Continuing will cause destruction of the "
        "data";
    if (action == ActionType::Create && count == 1) {
        text = Format(MessageCapacity, "Warning: If the file %s already exists, it will be OVERWRITTEN", imagePath.c_str());
    } else if (action == ActionType::Create) {
        text =
            "Warning: If multiple drives are selected, the resulting images will have\nfilenames in the format "
            "\"filename_###.ext\", where \"###\" will start\nwith 000, 001, ..., 00N.\nIf any of these files already "
            "exist, it will be OVERWRITTEN";
    } else if (action == ActionType::Write) {
        text = std::string(destruction) + " and possible loss of capacity";
    } else {
        text = destruction;
    }
    return CutToFit(text + ".\n\nContinue?", MessageCapacity);
}

bool TreeItemChecked(const DriveRecord& drive) {
    QTreeWidgetItem* item = TreeItemOf(drive);
    return item && item->checkState(0) == Qt::Checked;
}

// Workers started by a run that then failed to start are released at once:
// they see StartFailed, leave without touching their drives (nobody aborted
// them), and are joined here, so that none is left waiting into a later run.
void ReleaseWaitingWorkers(DriveTable& table) {
    runState = RunState::StartFailed;
    for (auto& drive : table.records)
        if (drive.workerThread.joinable()) drive.workerThread.join();
}

// Whether the action's job is part of this build.
bool ActionAvailable(ActionType action) { return action == ActionType::Zero || action == ActionType::Write; }

// The set-up's question about a drive smaller than the image: Yes or No,
// No the default.
bool AskAboutSmallDrive(const std::string& text) {
    QMessageBox question(QMessageBox::Warning, "Tarnwick - Notification", Q(text), QMessageBox::Yes | QMessageBox::No);
    question.setDefaultButton(QMessageBox::No);
    return question.exec() == QMessageBox::Yes;
}

// An image path that names a device, a pipe or a socket: reading or writing
// it as an image file would read a drive or hang the run.
bool IsSpecialFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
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
    if (action == ActionType::Write || action == ActionType::Create) {
        imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);
        if (imagePath.empty() || imagePath == Placeholder) {
            Notice("Please select a valid file before continuing (Step 3).");
            return 0;
        }
        if (IsSpecialFile(imagePath)) {
            Notice(Format(MessageCapacity,
                          "%s is a device or a special file, not an image file. Please select an image file (Step 3).",
                          Printable(imagePath).c_str()));
            return 0;
        }
        for (const auto& drive : table.records) {
            if (!drive.selected || !drive.InUse()) continue;
            if (PathLiesOnDrive(imagePath, drive)) {
                Notice(
                    "Location/Destination specified in (Step 3) cannot overlap with any of the drives in (Step 1). "
                    "Please correct before continuing.");
                return 0;
            }
        }
    }

    // Ask about each drive.
    for (size_t slot = 0; slot < table.records.size(); ++slot) {
        DriveRecord& drive = table.records[slot];
        if (!drive.selected || !drive.InUse()) continue;
        QTreeWidgetItem* item = TreeItemOf(drive);
        std::string driveText = CutToFit(item ? item->text(0).toStdString() : drive.devicePath, MessageCapacity);
        std::string question = QuestionFor(action, imagePath, driveText);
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
    if (!ActionAvailable(action)) {
        Notice(Format(MessageCapacity, "The %s action is not available in this version of Tarnwick yet.",
                      ActionName(action)));
        return;
    }

    unsigned count = ConfirmSelection();
    if (count == 0) return;
    LogWrite(LogDebug, "%u Drives selected for Imaging.", count);

    DriveTable& table = mainWindow->Table();
    const bool bootOnly = mainWindow->BootOnlyOption().isChecked();
    mainWindow->EnableControls(false);
    mainWindow->SetRunButtonText("Abort");

    switch (action) {
        case ActionType::Zero:
            StartZeroJob(table, bootOnly, ShowError);
            break;
        case ActionType::Write: {
            WriteOptions options;
            options.imagePath = CutToFit(mainWindow->ImagePath().toStdString(), 4096);
            options.verify = mainWindow->VerifyOption().isChecked();
            options.extend = mainWindow->ExtendOption().isChecked();
            StartWriteJob(table, options, AskAboutSmallDrive, ShowError);
            break;
        }
        default:
            runState = RunState::StartFailed;
            LogWrite(LogDebug, "Unknown action selected (%d) Aborting.", static_cast<int>(action));
            break;
    }
    refreshNeeded = true;

    if (runState.load() != RunState::StartFailed) {
        if (monitorThread.joinable()) monitorThread.join();
        monitorBridge = std::make_unique<MonitorBridge>(*mainWindow);
        try {
            monitorThread = std::thread(
                [&table, count, bootOnly, view = monitorBridge.get()] { ProgressMonitor(table, count, bootOnly, *view); });
        } catch (const std::system_error& error) {
            LogText(LogDebug, FormatSystemError(error.code().value(), nullptr, ShortTextCapacity));
            const char* text = "Error - Cound not create status monitoring thread.";
            LogWrite(LogNormal, "%s", text);
            ShowError(text);
            ReleaseWaitingWorkers(table);
            runState = RunState::StartFailed;
        }
        if (runState.load() != RunState::StartFailed) return;
    }
    mainWindow->CompletionDialog(FailedBanner());
    runState = RunState::Idle;
    mainWindow->EnableControls(true);
}

void EndRunControl() {
    if (monitorThread.joinable()) monitorThread.join();
}

}  // namespace tarnwick

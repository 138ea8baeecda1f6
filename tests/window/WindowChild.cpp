// The real program's start-up and window, run by the window tests as a
// plain user on Qt's offscreen (or wayland) platform, with a small script
// in place of the user: it answers every dialog (Yes where there is one,
// the banner's OK), presses the buttons a scenario needs and writes what it
// saw on its standard output, one line each ("BOX caption|text", "BANNER
// text", "TREE text", "TIP" and a drive line's tip, "HELPER pid", "LOG" and
// the pane's lines).
//
//   window_child list [screenshot.png]
//   window_child zero | write IMAGE [noverify] | create IMAGE | hold IMAGE
//   window_child pull | noelevate | helpergone IMAGE | abort IMAGE
//   window_child leave QUESTION esc|close IMAGE
//   window_child startabort URL GO IMAGE [helper] | startheld URL GO [helper]
//
// "leave" leaves one kind of question (drive: the question about a drive;
// small: the one about a drive smaller than the image; overwrite: a create
// over files that exist; final: the final warning) by Esc or by its close
// box, as a window manager's close button closes it, and says "LEFT".
//
// "startabort" and "startheld" start a write from URL and wait, while the
// run is still being started, for the test's file GO (with "helper" also
// for the helper's own "Downloading image" line beside the window's: the
// helper's set-up reads the stream). "startabort" then presses Abort, says
// "ABORTED" and, once the run is over, "ENDED" and the seconds since; once
// the file GO.again is there it refreshes the drives and writes IMAGE, the
// same helper's second run. "startheld" says "HELPER pid" and waits for the
// test to end the window.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include "app/CompletionDialog.h"
#include "app/ConfirmDriveDialog.h"
#include "app/ControlIds.h"
#include "app/DriveHelper.h"
#include "app/MainWindow.h"
#include "app/StartUp.h"
#include "common/ProcessState.h"
#include "run/MonitorView.h"
#include "tests/run/DialogScript.h"

namespace {

using namespace tarnwick;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string One(QString text) { return text.replace('\n', "\\n").toStdString(); }

template <typename T>
T* Control(int id) {
    return mainWindow ? mainWindow->findChild<T*>(IdName(id)) : nullptr;
}

int boxes = 0;
int banners = 0;
// The question "leave" leaves, and how; and whether it has.
std::string leaveQuestion, leaveBy;
bool left = false;

std::string QuestionKind(QWidget& modal) {
    if (qobject_cast<ConfirmDriveWindow*>(&modal)) return "drive";
    auto* box = qobject_cast<QMessageBox*>(&modal);
    if (!box) return {};
    if (box->windowTitle() == "Tarnwick - FINAL WARNING") return "final";
    if (box->text().contains("is smaller than the image")) return "small";
    if (box->text().contains("already exists")) return "overwrite";
    return {};
}

void Leave(QWidget& modal) {
    static QPointer<QWidget> leaving;  // until it closes
    if (leaving == &modal) return;
    leaving = &modal;
    Say("LEFT " + leaveQuestion + " " + One(modal.windowTitle()));
    left = true;
    (leaveBy == "close" ? test::DialogScript::CloseBox() : test::DialogScript::Escape())(modal);
}
std::chrono::steady_clock::time_point bannerSeen;
int permissionNotices = 0;

// Answers whatever modal dialog is open.
void Answer() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (!leaveQuestion.empty() && QuestionKind(*modal) == leaveQuestion) return Leave(*modal);
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        ++boxes;
        if (box->text() == NeedsPermissionText) ++permissionNotices;
        Say("BOX " + One(box->windowTitle()) + "|" + One(box->text()));
        QAbstractButton* button = box->button(QMessageBox::Yes);
        if (!button) button = box->button(QMessageBox::Ok);
        if (!button && !box->buttons().isEmpty()) button = box->buttons().first();
        if (button) button->click();
    } else if (auto* confirm = qobject_cast<ConfirmDriveWindow*>(modal)) {
        Say("CONFIRM");
        confirm->done(ConfirmYes);
    } else if (auto* banner = qobject_cast<CompletionDialogWindow*>(modal)) {
        ++banners;
        bannerSeen = std::chrono::steady_clock::now();
        Say("BANNER " + One(banner->Text().text()));
        banner->done(0);
    }
}

// Whether the start of a write from an address has come as far as the test
// asked (see "startabort").
bool StartReached(const std::string& go, bool helper) {
    if (!driveHelper || !driveHelper->RunPending() || ::access(go.c_str(), F_OK) != 0) return false;
    if (!helper) return true;
    auto* pane = Control<QPlainTextEdit>(IdLogPane);
    return pane && pane->toPlainText().count("Downloading image ") >= 2;
}

void SayHelper() { Say("HELPER " + std::to_string(driveHelper ? driveHelper->Link().Process() : -1)); }

int TopLevelCount() {
    auto* tree = Control<QTreeWidget>(IdDriveTree);
    return tree ? tree->topLevelItemCount() : -1;
}

bool TreeHasDrive() {
    auto* tree = Control<QTreeWidget>(IdDriveTree);
    return tree && tree->topLevelItemCount() > 0;
}

// A drive's status line that tells its time left, said once it is there.
bool TimeLeftShown() {
    auto* tree = Control<QTreeWidget>(IdDriveTree);
    if (!tree) return false;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j) {
            QTreeWidgetItem* line = tree->topLevelItem(i)->child(j);
            if (line->data(0, Qt::UserRole).toInt() == ItemStatus && line->text(0).endsWith(" left")) {
                Say("LINE " + One(line->text(0)));
                return true;
            }
        }
    return false;
}

void SayTree() {
    auto* tree = Control<QTreeWidget>(IdDriveTree);
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i) {
        Say("TREE " + One(tree->topLevelItem(i)->text(0)));
        if (const QString tip = tree->topLevelItem(i)->toolTip(0); !tip.isEmpty()) Say("TIP " + One(tip));
        for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
            Say("TREE   " + One(tree->topLevelItem(i)->child(j)->text(0)));
    }
}

void SayLogAndExit() {
    SayTree();
    Say("LOG");
    if (auto* pane = Control<QPlainTextEdit>(IdLogPane)) {
        // The lines logged so far, some still on their way to the pane.
        QCoreApplication::sendPostedEvents(pane, QEvent::MetaCall);
        Say(pane->toPlainText().toStdString());
    }
    Say("END");
    mainWindow->RequestExit();
}

bool RunOver() {
    auto* exitButton = Control<QPushButton>(IdExit);
    return banners > 0 && exitButton && exitButton->isEnabled() && runState.load() == RunState::Idle &&
           !(driveHelper && driveHelper->RunPending());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    // Arguments beginning with '-' are the program's own (-d, -l).
    std::vector<char*> programArguments{argv[0]};
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') programArguments.push_back(argv[i]);
        else words.push_back(argv[i]);
    }
    programArguments.push_back(nullptr);
    const std::string argument = words.size() > 1 ? words[1] : "";
    QApplication app(argc, argv);
    Say("UID " + std::to_string(::getuid()) + " " + std::to_string(::geteuid()));
    Say("PLATFORM " + QApplication::platformName().toStdString());

    std::vector<std::function<bool()>> steps;
    // "noverify" after the image: the run without its verification.
    const bool verify = !(words.size() > 2 && words[2] == "noverify");
    auto runStarted = std::make_shared<std::chrono::steady_clock::time_point>();
    auto startRun = [&](int action) {
        steps.push_back(TreeHasDrive);
        steps.push_back([action, argument, verify, runStarted] {
            Control<QAbstractButton>(action)->click();
            if (!argument.empty()) Control<QLineEdit>(IdFileBox)->setText(QString::fromStdString(argument));
            if (!verify) Control<QCheckBox>(IdVerifyOption)->setChecked(false);
            Control<QAbstractButton>(IdSelectAll)->click();
            *runStarted = std::chrono::steady_clock::now();
            Control<QAbstractButton>(IdRun)->click();
            return true;
        });
    };
    if (scenario == "list") {
        steps.push_back(TreeHasDrive);
        steps.push_back([argument] {
            if (!argument.empty()) {
                QPixmap shot = mainWindow->grab();
                Say(shot.save(QString::fromStdString(argument)) ? "SHOT " + argument : "SHOT failed");
            }
            return true;
        });
    } else if (scenario == "zero" || scenario == "write" || scenario == "create") {
        startRun(scenario == "zero" ? IdZeroAction : scenario == "write" ? IdWriteAction : IdCreateAction);
        steps.push_back(RunOver);
        steps.push_back([runStarted] {
            // From the Run button to the run's end, its questions answered at once.
            Say("RUN " + std::to_string(std::chrono::duration<double>(bannerSeen - *runStarted).count()));
            return true;
        });
        // The list after the run has come back (the drives' volumes now).
        steps.push_back([] { return !driveHelper || driveHelper->Link().Up(); });
    } else if (scenario == "hold") {
        startRun(IdWriteAction);
        steps.push_back(TimeLeftShown);
        steps.push_back([] {
            SayHelper();
            return true;
        });
        steps.push_back([] { return false; });  // until the test ends the window
    } else if (scenario == "helpergone") {
        // A write held by its drive; the test kills the helper.
        startRun(IdWriteAction);
        steps.push_back(TimeLeftShown);
        steps.push_back([] {
            SayHelper();
            return true;
        });
        steps.push_back([] { return permissionNotices >= 1; });
        steps.push_back(RunOver);
    } else if (scenario == "abort") {
        // A write held by its drive, aborted from the window; the test lets
        // the drive go once the helper is aborting.
        startRun(IdWriteAction);
        steps.push_back(TimeLeftShown);
        steps.push_back([] {
            Control<QAbstractButton>(IdRun)->click();  // "Abort": the window's question, answered Yes
            return true;
        });
        steps.push_back([] {
            auto* pane = Control<QPlainTextEdit>(IdLogPane);
            if (!pane || !pane->toPlainText().contains("Attempting to abort")) return false;
            Say("ABORTING");
            return true;
        });
        steps.push_back(RunOver);
    } else if ((scenario == "startabort" && words.size() > 3) || (scenario == "startheld" && words.size() > 2)) {
        const std::string go = words[2];
        const bool helper = words.back() == "helper";
        startRun(IdWriteAction);
        steps.push_back([go, helper] { return StartReached(go, helper); });
        steps.push_back([] {
            SayHelper();
            return true;
        });
        if (scenario == "startheld") {
            steps.push_back([] { return false; });  // until the test ends the window
        } else {
            const std::string image = words[3];
            auto aborted = std::make_shared<std::chrono::steady_clock::time_point>();
            steps.push_back([aborted] {
                *aborted = std::chrono::steady_clock::now();
                Control<QAbstractButton>(IdRun)->click();  // "Abort", while the run is being started
                Say("ABORTED");
                return true;
            });
            steps.push_back(RunOver);
            steps.push_back([aborted] {
                Say("ENDED " + std::to_string(
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - *aborted).count()));
                return true;
            });
            steps.push_back([go] { return ::access((go + ".again").c_str(), F_OK) == 0; });
            steps.push_back([] {
                Control<QAbstractButton>(IdRefreshDrives)->click();  // its question answered Yes
                return true;
            });
            steps.push_back([image] {
                if (!TreeHasDrive() || refreshNeeded || !driveHelper || !driveHelper->Link().Up()) return false;
                Control<QLineEdit>(IdFileBox)->setText(QString::fromStdString(image));
                Control<QAbstractButton>(IdSelectAll)->click();
                Control<QAbstractButton>(IdRun)->click();
                return true;
            });
            steps.push_back([] { return banners >= 2 && RunOver(); });
            steps.push_back([] { return !driveHelper || driveHelper->Link().Up(); });
        }
    } else if (scenario == "leave" && words.size() > 3) {
        leaveQuestion = words[1];
        leaveBy = words[2];
        const std::string image = words[3];
        steps.push_back(TreeHasDrive);
        steps.push_back([image] {
            Control<QAbstractButton>(leaveQuestion == "overwrite" ? IdCreateAction : IdWriteAction)->click();
            Control<QLineEdit>(IdFileBox)->setText(QString::fromStdString(image));
            Control<QAbstractButton>(IdSelectAll)->click();
            Control<QAbstractButton>(IdRun)->click();
            return true;
        });
        // Over once the window is idle again; a drive's own question leaves
        // a run that ends with its banner.
        steps.push_back([] {
            auto* exitButton = Control<QPushButton>(IdExit);
            return left && exitButton && exitButton->isEnabled() && runState.load() == RunState::Idle &&
                   !(driveHelper && driveHelper->RunPending()) && (leaveQuestion != "small" || banners > 0);
        });
        steps.push_back([] { return !driveHelper || driveHelper->Link().Up(); });
    } else if (scenario == "pull") {
        // Two drives listed and checked; the test pulls one.
        steps.push_back([] { return TopLevelCount() == 2; });
        steps.push_back([] {
            Control<QAbstractButton>(IdSelectAll)->click();
            Say("LISTED 2");
            return true;
        });
        steps.push_back([] { return TopLevelCount() == 1; });
        steps.push_back([] {
            auto* tree = Control<QTreeWidget>(IdDriveTree);
            Say("CHECKED " + std::to_string(tree->topLevelItem(0)->checkState(0) == Qt::Checked ? 1 : 0));
            return true;
        });
    } else if (scenario == "noelevate") {
        steps.push_back([] { return permissionNotices >= 1; });
        steps.push_back([] {
            Control<QAbstractButton>(IdRefreshDrives)->click();  // asks, then starts the helper again
            return true;
        });
        steps.push_back([] { return permissionNotices >= 2; });
    } else {
        return 2;
    }

    size_t step = 0;
    int ticks = 0;
    bool inStep = false;  // a step's button may open dialogs: they are answered meanwhile
    // Qt never fires a timer within its own slot: the dialogs a step opens
    // are answered by a timer of their own.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] { Answer(); });
    answerer.start(20);
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!mainWindow || inStep) return;
        if (++ticks > 300 * 50) {
            Say("TIMEOUT at step " + std::to_string(step));
            SayLogAndExit();
            script.stop();
            return;
        }
        inStep = true;
        while (step < steps.size() && steps[step]()) ++step;
        inStep = false;
        if (step == steps.size()) {
            script.stop();
            SayLogAndExit();
        }
    });
    script.start(20);
    const int status = RunTarnwick(static_cast<int>(programArguments.size() - 1), programArguments.data());
    Say("EXIT " + std::to_string(status));
    return status;
}

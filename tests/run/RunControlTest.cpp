// Run control on the real window: the refusals, the per-drive confirmation
// rounds and the final warning, without any drive being touched.
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <fstream>

#include "app/DriveTree.h"
#include "app/MainWindow.h"
#include "app/RunControl.h"
#include "common/ProcessState.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/run/DialogScript.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

using test::DialogScript;

// Puts the process-wide state that run control reads (program folder, sys root, test drives,
// refresh demand, run state) to known values, so a test starts the same whatever ran before it.
// Each test opens a real window over the fixture's own drive table, plans the answers to the modal
// boxes, then calls ConfirmSelection, OnRun or RequestAbort. These are called without arguments
// and work on the state shared with the window. The outcome is read from the return value, the
// boxes seen, the tree's checks and the log pane. The answers must be planned before the call,
// because it returns only once its boxes are closed.
class RunControlTest : public ::testing::Test {
protected:
    RunControlTest() {
        programFolder = folder.Path();
        platform::SetSysRoot(emptyRoot.Path());  // no drive of this machine in sight
        platform::SetTestDrives({});
        refreshNeeded = false;
        runState = RunState::Idle;
    }
    // Runs after the test body, so the window a test holds in a local is already gone when the
    // table it points to is cleared. runState and currentAction are not put back here: a test that
    // changes them restores them itself.
    ~RunControlTest() override {
        table.Clear();
        platform::SetSysRoot("");
        programFolder.clear();
        refreshNeeded = false;
    }

    // The window comes first and finds no drives under the empty root; only then is the table
    // filled and the tree built from it, so the three rows are the test's own. The action is
    // chosen by a click on its button, and every drive ends up checked.
    std::unique_ptr<MainWindow> Open(ActionType action) {
        MainWindowSettings settings;
        settings.table = &table;
        auto window = std::make_unique<MainWindow>(settings);
        test::FillThreeDrives(table);
        BuildDriveTree(window->Tree(), table);
        // Anything but Zero and Create falls through to Write.
        int id = action == ActionType::Zero ? IdZeroAction : action == ActionType::Create ? IdCreateAction : IdWriteAction;
        test::Find<QRadioButton>(*window, id)->click();
        window->SetAllDriveChecks(true);
        return window;
    }
    // Serves waiting events first, so that lines still queued for the pane are in it before its
    // text is read.
    std::string Pane(MainWindow& window) {
        QCoreApplication::processEvents();
        return window.LogPane().toPlainText().toStdString();
    }
    // Reads the tree, not the records: one entry for each record in use, in table order, so {true,
    // false, true} means the second drive is unchecked.
    std::vector<bool> Checks() {
        std::vector<bool> checks;
        for (auto& drive : table.records)
            if (drive.InUse()) checks.push_back(TreeItemOf(drive)->checkState(0) == Qt::Checked);
        return checks;
    }
    // Reads the flag kept in the record, which is separate from the check mark that Checks()
    // reads.
    std::vector<bool> Selected() {
        std::vector<bool> selected;
        for (auto& drive : table.records)
            if (drive.InUse()) selected.push_back(drive.selected);
        return selected;
    }

    // Doubles as the program folder and as the place of the image files the tests name.
    test::TempDir folder;
    test::TempDir emptyRoot;
    DriveTable table;
};

TEST_F(RunControlTest, NoWithDontPromptRemovesEveryDriveAndShowsNoFinalWarning) {
    auto window = Open(ActionType::Zero);
    // The true makes the answer stand for the drives still to come, so one step is enough for
    // three checked drives.
    DialogScript script({DialogScript::Click("No", true)});
    EXPECT_EQ(ConfirmSelection(), 0u);
    ASSERT_EQ(script.Seen().size(), 1u) << "one question, no final warning";
    EXPECT_EQ(script.Seen()[0].title, "Tarnwick - Confirmation / Verification");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The serial and the rest of the text after the bracket are left open.
    EXPECT_EQ(script.Seen()[0].text.rfind("You have chosen to ZERO the follwing USB Drive.\n\nSanDisk Cruzer Blade (", 0), 0u);
    EXPECT_EQ(Checks(), (std::vector<bool>{false, false, false}));
    std::string pane = Pane(*window);
    EXPECT_NE(pane.find("Removed - Disk 1 (SanDisk Cruzer Blade)"), std::string::npos);
    EXPECT_NE(pane.find("Removed - Disk 2 (Kingston DataTraveler 3.0)"), std::string::npos);
    // The third row is Disk 4: the number in the log is the drive's own, not its row in the tree.
    EXPECT_NE(pane.find("Removed - Disk 4 (/dev/sde)"), std::string::npos) << "no name: the device path";
    EXPECT_NE(pane.find("No drives selected."), std::string::npos);
}

TEST_F(RunControlTest, YesWithDontPromptSkipsTheOtherQuestions) {
    auto window = Open(ActionType::Zero);
    // Rows 0 and 1 stay checked, which is where the 2 returned below comes from.
    window->Tree().topLevelItem(2)->setCheckState(0, Qt::Unchecked);  // two drives checked
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes")});
    EXPECT_EQ(ConfirmSelection(), 2u);
    // One box for both drives and one for the final warning; without the "don't prompt" there
    // would be three.
    ASSERT_EQ(script.Seen().size(), 2u);
    EXPECT_EQ(script.Seen()[1].title, "Tarnwick - FINAL WARNING");
    EXPECT_EQ(script.Seen()[1].text,
              "FINAL Warning: The contents of the selected drives will be replaced. Continuing will cause destruction "
              "of the data.\n\nContinue?");
    std::string pane = Pane(*window);
    EXPECT_NE(pane.find("Selected - Disk 1 (SanDisk Cruzer Blade)"), std::string::npos);
    EXPECT_NE(pane.find("Selected - Disk 2 (Kingston DataTraveler 3.0)"), std::string::npos);
    // The Yes given once has reached the flag of both checked drives, and the unchecked one was
    // not drawn in.
    EXPECT_EQ(Selected(), (std::vector<bool>{true, true, false}));
}

// Cancel on a drive's question, Esc or the close box, first or after other
// answers: the run stops there, nothing more is asked, the checks stay as
// the user left them.
TEST_F(RunControlTest, CancelEscOrTheCloseBoxStopsTheRunAtOnce) {
    struct Case {
        const char* name;
        // The number of steps is also the number of boxes expected: the last step is the one that
        // must end the questions.
        std::vector<DialogScript::Step> steps;
    } cases[] = {
        {"Cancel", {DialogScript::Click("Cancel")}},
        {"Esc", {DialogScript::Escape()}},
        {"close box", {DialogScript::CloseBox()}},
        {"Esc after Yes", {DialogScript::Click("Yes"), DialogScript::Escape()}},
        {"close box after No", {DialogScript::Click("No"), DialogScript::CloseBox()}},
        {"Cancel on the last", {DialogScript::Click("Yes"), DialogScript::Click("No"), DialogScript::Click("Cancel")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a window of its own with all three drives checked again.
        auto window = Open(ActionType::Zero);
        // Whatever still came would be answered No.
        std::vector<DialogScript::Step> steps = c.steps;
        steps.insert(steps.end(), 4, DialogScript::Click("No"));
        DialogScript script(steps);
        EXPECT_EQ(ConfirmSelection(), 0u);
        // After a Cancel on the first drive at most three boxes could still follow, two drives and
        // the final warning, and four spare answers cover them. A question too many therefore
        // shows up as a wrong count here.
        ASSERT_EQ(script.Seen().size(), c.steps.size()) << "no question after it, no final warning";
        for (const auto& seen : script.Seen()) EXPECT_EQ(seen.title, "Tarnwick - Confirmation / Verification");
        // An earlier No has no effect on the checks when the round is cut short: in the last case
        // the second drive was answered No and is still checked.
        EXPECT_EQ(Checks(), (std::vector<bool>{true, true, true}));
        EXPECT_NE(Pane(*window).find("User chose to abort action."), std::string::npos);
    }
}

TEST_F(RunControlTest, NoOnOneDriveRemovesOnlyThatOne) {
    auto window = Open(ActionType::Zero);
    // Three answers for the drives, then No to the final warning.
    DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("No"), DialogScript::Click("Yes"),
                         DialogScript::Click("No")});
    // The 0 comes from the final warning: after the drive questions two drives were still chosen.
    EXPECT_EQ(ConfirmSelection(), 0u);
    // The drive answered No stays unchecked even though the run itself was then called off.
    EXPECT_EQ(Checks(), (std::vector<bool>{true, false, true}));
    std::string pane = Pane(*window);
    // A drive answered for itself is logged with its serial; one covered by "don't prompt" gets
    // the short form "Disk 1 (name)".
    EXPECT_NE(pane.find("Selected - Disk SanDisk Cruzer Blade (Serial: 4C530001230906117144 Disk: 1"), std::string::npos);
    EXPECT_NE(pane.find("Removed - Disk Kingston DataTraveler 3.0 (Serial:"), std::string::npos);
}

TEST_F(RunControlTest, Refusals) {
    struct Case {
        const char* name;
        ActionType action;
        // Whether the drives stay checked. Only the first case takes the checks away, so the other
        // two get past the drive test and reach the one for the file.
        bool check;
        QString file;
        const char* notice;
    } cases[] = {
        {"nothing checked", ActionType::Zero, false, "", "No drives selected, please select atleast one drive first (Step 1)."},
        {"placeholder file", ActionType::Write, true, "<Please select a .bin, .img or .iso file>",
         "Please select a valid file before continuing (Step 3)."},
        {"empty file", ActionType::Create, true, "", "Please select a valid file before continuing (Step 3)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = Open(c.action);
        // Open has checked every drive, so this either leaves that as it is or undoes it.
        window->SetAllDriveChecks(c.check);
        window->FileBox().setText(c.file);
        QString caption, text;
        // Armed before the call, since the box opens inside ConfirmSelection. Caption and text are
        // filled in when the box is answered and can be read once the call is back.
        test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
        EXPECT_EQ(ConfirmSelection(), 0u);
        EXPECT_EQ(caption, "Tarnwick - Notification");
        EXPECT_EQ(text.toStdString(), c.notice);
        EXPECT_NE(Pane(*window).find(c.notice), std::string::npos) << "refusals are logged too";
    }
}

// The last warning of a Create depends on the number of drives: with one it names the file that
// may be overwritten, with several it explains how the files are numbered.
TEST_F(RunControlTest, CreateWarningsNameTheFileOrTheNumbering) {
    auto window = Open(ActionType::Create);
    window->FileBox().setText(QString::fromStdString(folder / "backup.bin"));
    window->Tree().topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    window->Tree().topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    {
        // The block ends this script before the next one is set up, so that two scripts never
        // answer the same box.
        DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("No")});
        ConfirmSelection();
        ASSERT_EQ(script.Seen().size(), 2u);
        EXPECT_EQ(script.Seen()[0].text.rfind("You have chosen to CREATE an image of the following USB drive.\n\n\tSOURCE: "
                                              "SanDisk Cruzer Blade",
                                              0),
                  0u);
        // The file does not exist, so no overwrite question comes between the drive's question and
        // this warning.
        EXPECT_EQ(script.Seen()[1].text,
                  "Warning: If the file " + (folder / "backup.bin") + " already exists, it will be OVERWRITTEN.\n\nContinue?");
    }
    window->SetAllDriveChecks(true);
    // All three drives are checked again; the first Yes covers them, which leaves the warning as
    // the second box.
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("No")});
    ConfirmSelection();
    ASSERT_EQ(script.Seen().size(), 2u);
    EXPECT_EQ(script.Seen()[1].text.rfind("Warning: If multiple drives are selected, the resulting images will have\n"
                                          "filenames in the format \"filename_###.ext\"",
                                          0),
              0u);
}

// A create over files that exist: after the drive questions and before the
// final warning, the window names each file with its size and asks, No the
// default; No stops the run with nothing written.
TEST_F(RunControlTest, CreateOverExistingFilesAsksFirst) {
    auto window = Open(ActionType::Create);
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before a size is asked for. The 5, 7 and 0 bytes are the sizes in the questions below.
    std::ofstream(folder / "backup.bin") << "12345";
    std::ofstream(folder / "many_000.bin") << "1234567";
    // Number 001 is left out on purpose: three drives would make 000, 001 and 002, and the
    // question must name just the two that exist, the empty one included.
    std::ofstream(folder / "many_002.bin") << "";
    struct Case {
        const char* name;
        const char* file;
        bool oneDrive;
        const char* answer;
        // Left empty where the wording is already covered by another case; the comparison is then
        // skipped.
        std::string question;
        // True means that the final warning is reached, not that an image is made: the last step
        // of the script answers it No.
        bool runs;
    } cases[] = {
        {"one file, No", "backup.bin", true, "No",
         "The file " + (folder / "backup.bin") +
             " (5 bytes) already exists.\n\nCreating the image replaces it: what it holds now is lost.\n\n"
             "Overwrite it?",
         false},
        {"one file, Yes", "backup.bin", true, "Yes", "", true},
        {"numbered, No", "many.bin", false, "No",
         "These files already exist:\n\t" + (folder / "many_000.bin") + " (7 bytes)\n\t" +
             (folder / "many_002.bin") + " (0 bytes)\n\nCreating the images replaces them: what they hold now is lost.\n\nOverwrite them?",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is shared by the cases, so the checks taken away by the one before have to be
        // set again.
        window->SetAllDriveChecks(true);
        if (c.oneDrive) {
            window->Tree().topLevelItem(1)->setCheckState(0, Qt::Unchecked);
            window->Tree().topLevelItem(2)->setCheckState(0, Qt::Unchecked);
        }
        window->FileBox().setText(QString::fromStdString(folder / c.file));
        DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click(c.answer), DialogScript::Click("No")});
        // 0 in every case: either the overwrite question or the final warning is answered No.
        EXPECT_EQ(ConfirmSelection(), 0u);
        ASSERT_EQ(script.Seen().size(), c.runs ? 3u : 2u);
        EXPECT_EQ(script.Seen()[1].title, "Tarnwick - Warning");
        if (!c.question.empty()) {
            EXPECT_EQ(script.Seen()[1].text, c.question);
        }
        if (c.runs) {
            EXPECT_EQ(script.Seen()[2].title, "Tarnwick - FINAL WARNING");
        } else {
            EXPECT_NE(Pane(*window).find("Not overwriting "), std::string::npos);
        }
    }
    // Even the case that agreed to overwrite left the file alone, as nothing may be written before
    // the final warning is accepted.
    EXPECT_EQ(test::ReadTextFile(folder / "backup.bin"), "12345");
}

// A new image named as a compressed file would not be what its name says:
// refused before any question, whatever the case of its suffix.
TEST_F(RunControlTest, CreateRefusesACompressedName) {
    auto window = Open(ActionType::Create);
    // None of these files exists: the refusal goes by the name alone.
    for (const char* name : {"small.img.gz", "a.xz", "a.zst", "a.BZ2", "a.zip"}) {
        SCOPED_TRACE(name);
        window->FileBox().setText(QString::fromStdString(folder / name));
        QString text;
        test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
        EXPECT_EQ(ConfirmSelection(), 0u);
        EXPECT_NE(text.toStdString().find("but the image created is not compressed"), std::string::npos)
            << text.toStdString();
        // The message opens with the full path, so the user sees which name is meant.
        EXPECT_EQ(text.toStdString().rfind(folder / name, 0), 0u) << text.toStdString();
    }
    // A compressed kind inside the name is no suffix.
    window->FileBox().setText(QString::fromStdString(folder / "disk.gz.img"));
    // One checked drive means one question, so the second box can only be the final warning.
    window->SetAllDriveChecks(false);
    window->Tree().topLevelItem(0)->setCheckState(0, Qt::Checked);
    DialogScript script({DialogScript::Click("Yes"), DialogScript::Click("No")});
    ConfirmSelection();
    ASSERT_EQ(script.Seen().size(), 2u);
    EXPECT_EQ(script.Seen()[1].title, "Tarnwick - FINAL WARNING");
}

TEST_F(RunControlTest, EveryRunNeedsAFreshDiscovery) {
    auto window = Open(ActionType::Zero);
    // Set by hand in place of a finished run, which leaves the same demand behind.
    refreshNeeded = true;
    QString caption, text;
    test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
    OnRun();
    EXPECT_EQ(text, "Available drives on the system may have changed. Please refresh drives before continuing.");
    EXPECT_EQ(runState.load(), RunState::Idle);

    // Refresh clears the demand.
    test::AnswerNextBox(QMessageBox::Yes);
    // The Yes armed above answers the box the refresh puts up. With the empty root and no test
    // drives nothing of this machine is picked up.
    window->RefreshDrives();
    EXPECT_FALSE(refreshNeeded);
}

TEST_F(RunControlTest, RunPressedWhileAbortingOnlyAsksToWait) {
    auto window = Open(ActionType::Zero);
    // No run is under way; OnRun goes by this state alone to decide that it can only ask for
    // patience.
    runState = RunState::Aborting;
    QString text;
    test::AnswerNextBox(QMessageBox::Ok, nullptr, &text);
    OnRun();
    EXPECT_EQ(text, "Abortion in progress. Please wait...");
    EXPECT_EQ(runState.load(), RunState::Aborting);
    // Put back while the window still exists, since it is destroyed at the end of the body.
    runState = RunState::Idle;
}

TEST_F(RunControlTest, ReformatRunCannotBeAborted) {
    auto window = Open(ActionType::Zero);
    // The action and the state together make the case: a run is going on, and it is of the kind
    // that may not be stopped halfway.
    currentAction = ActionType::Reformat;
    runState = RunState::Running;
    QString caption, text;
    test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
    RequestAbort();
    EXPECT_EQ(caption, "Tarnwick - Warning");
    EXPECT_EQ(text, "Unable to abort operation at this time. Please wait for pending tasks to be completed.");
    // The request is dropped, not kept for later: the state has not moved to Aborting.
    EXPECT_EQ(runState.load(), RunState::Running);
    runState = RunState::Idle;
    // This fixture never sets currentAction, so without this line a later test in the same process
    // would start with Reformat.
    currentAction = ActionType::Write;
}

}  // namespace
}  // namespace tarnwick

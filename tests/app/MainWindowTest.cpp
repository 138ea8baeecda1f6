/*
 * Drives the main window as a user would and checks what it offers, keeps, logs and refuses. Tests
 * click radio buttons, boxes and buttons found by their ids, then read the controls, the image
 * path or the log pane; log lines reach the pane through the event loop, so events are served
 * before it is read. The program folder, the drive table, the current action and the stored
 * settings outlive a window, so tests set them before building one and put them back. Dialogs
 * block their caller, so the handler that answers one is registered before the click that opens
 * it.
 */
#include <filesystem>
#include <thread>

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/tree/DriveTree.h"
#include "app/window/ImageFile.h"
#include "app/window/MainWindow.h"
#include "app/window/ToolTips.h"
#include "common/ProcessState.h"
#include "log/Log.h"
#include "platform/linux/SysRoot.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

using test::Find;
using test::OnNextModal;

// What the user types into the file dialog's name box.
void TypeFileName(QFileDialog& dialog, const std::string& path) {
    // The box is found by the object name Qt gives it inside its own dialog. The native dialog of
    // a desktop has no such child, so the test needs Qt's.
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(path));
}

// A window is a local of its test and so is gone before the destructor here clears the table and
// the program folder it was using.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() { programFolder = folder.Path(); }
    ~MainWindowTest() override {
        driveTable.Clear();
        programFolder.clear();
    }

    // Points the tool search at an empty folder, so that Reformat is off whatever the machine has
    // installed. Stored choices are not asked for here; a test that wants them sets keepChoices on
    // the result.
    MainWindowSettings NoFormatTools() {
        MainWindowSettings settings;
        settings.toolSearchPath = tools.Path();
        return settings;
    }
    // Returns a reference for short call chains. EXPECT merely records a missing control, so the
    // failure names the id before the null pointer is used.
    template <typename T>
    T& Control(MainWindow& window, int id) {
        T* control = Find<T>(window, id);
        EXPECT_NE(control, nullptr) << "no control " << id;
        return *control;
    }
    // Lines logged since the last call are still waiting in the event queue; serving it first
    // brings them into the pane.
    QString PaneText(MainWindow& window) {
        QCoreApplication::processEvents();
        return window.LogPane().toPlainText();
    }

    test::TempDir folder;  // the program folder
    test::TempDir tools;   // an empty tool folder
};

TEST_F(MainWindowTest, ZeroAfterWriteLeavesOnlyBootSectorsOnly) {
    MainWindow window(NoFormatTools());
    // Write comes first because it checks verification and the block map, which Zero then has to
    // take back.
    Control<QRadioButton>(window, IdWriteAction).click();
    Control<QRadioButton>(window, IdZeroAction).click();

    EXPECT_EQ(currentAction.load(), ActionType::Zero);
    // Zero needs no image file, so step 3 has nothing to ask for and sends the user on.
    EXPECT_EQ(Control<QGroupBox>(window, IdStep3Group).title(), "Step 3: Go to Step 4.");
    EXPECT_EQ(Control<QGroupBox>(window, IdStep4Group).title(), "Step 4: Click the 'Zero' button to begin...");
    EXPECT_EQ(Control<QPushButton>(window, IdRun).text(), "Zero");
    EXPECT_FALSE(Control<QLineEdit>(window, IdFileBox).isEnabled());
    EXPECT_FALSE(Control<QPushButton>(window, IdBrowse).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdVerifyOption).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdExtendOption).isEnabled());
    EXPECT_TRUE(Control<QCheckBox>(window, IdBootOnlyOption).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdBootOnlyOption).isChecked());
    EXPECT_FALSE(Control<QCheckBox>(window, IdVerifyOption).isChecked());
    EXPECT_FALSE(Control<QCheckBox>(window, IdBlockMapOption).isEnabled());
    EXPECT_TRUE(Control<QCheckBox>(window, IdCapacityOption).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdCapacityOption).isChecked());
    // The file box keeps its text: none, the placeholder only its hint.
    EXPECT_EQ(window.ImagePath(), "");
    // The hint is the line edit's placeholder and not its text, so it cannot be taken for a path.
    EXPECT_EQ(window.FileBox().placeholderText(), ImagePlaceholder);
}

TEST_F(MainWindowTest, ChoosingWriteAgainChecksVerificationAgain) {
    MainWindow window(NoFormatTools());
    auto& verify = Control<QCheckBox>(window, IdVerifyOption);
    EXPECT_TRUE(verify.isChecked());
    verify.click();
    ASSERT_FALSE(verify.isChecked());
    // Write is already chosen, and clicking a checked radio button toggles nothing in Qt. The
    // defaults must therefore follow the click, not the change.
    Control<QRadioButton>(window, IdWriteAction).click();
    EXPECT_TRUE(verify.isChecked());
    EXPECT_EQ(Control<QPushButton>(window, IdRun).text(), "Write");
    EXPECT_TRUE(Control<QCheckBox>(window, IdExtendOption).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdExtendOption).isChecked());
    EXPECT_TRUE(Control<QCheckBox>(window, IdBlockMapOption).isEnabled());
    EXPECT_TRUE(Control<QCheckBox>(window, IdBlockMapOption).isChecked());
    EXPECT_TRUE(Control<QCheckBox>(window, IdCapacityOption).isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(window, IdCapacityOption).isChecked());
}

// "Only signed block maps" belongs to Write, "Plain image (no header)" to
// Create; both start unchecked and are kept with their action.
TEST_F(MainWindowTest, SignedMapsForWriteAndPlainImageForCreateAreOfferedAndKept) {
    // The stored settings outlive the test, so leftovers are cleared before and after; otherwise
    // the first window would start with someone's earlier choice.
    QSettings("Holmvale", "Tarnwick").clear();
    MainWindowSettings keeping = NoFormatTools();
    keeping.keepChoices = true;
    {
        MainWindow window(keeping);
        auto& signedMaps = Control<QCheckBox>(window, IdSignedMapsOption);
        auto& plain = Control<QCheckBox>(window, IdPlainImageOption);
        EXPECT_TRUE(signedMaps.isEnabled());
        EXPECT_FALSE(signedMaps.isChecked());
        EXPECT_FALSE(plain.isEnabled());
        Control<QRadioButton>(window, IdCreateAction).click();
        EXPECT_FALSE(signedMaps.isEnabled());
        EXPECT_TRUE(plain.isEnabled());
        EXPECT_FALSE(plain.isChecked());
        plain.click();
        // During a run an option that belongs to the chosen action must go off too, not just those
        // of other actions.
        window.EnableControls(false);
        EXPECT_FALSE(plain.isEnabled());
    }
    {
        MainWindow window(keeping);
        // The second window was told nothing: Create and its checked option come from the first
        // one, whose run state left the user's choice alone.
        EXPECT_EQ(currentAction.load(), ActionType::Create);
        EXPECT_TRUE(Control<QCheckBox>(window, IdPlainImageOption).isChecked());
        Control<QRadioButton>(window, IdWriteAction).click();
        Control<QCheckBox>(window, IdSignedMapsOption).click();
    }
    {
        MainWindow window(keeping);
        // Write and its option, chosen in the second window, now replace Create as the starting
        // choice.
        EXPECT_TRUE(Control<QCheckBox>(window, IdSignedMapsOption).isChecked());
    }
    QSettings("Holmvale", "Tarnwick").clear();
}

TEST_F(MainWindowTest, StartsWithWriteAndTheStartLines) {
    MainWindow window(NoFormatTools());
    EXPECT_EQ(window.windowTitle(), "Tarnwick");
    EXPECT_TRUE(Control<QRadioButton>(window, IdWriteAction).isChecked());
    EXPECT_EQ(Control<QGroupBox>(window, IdStep3Group).title(),
              "Step 3: Select the image (.bin, .img, .iso, .gz, .xz, .zst, .bz2 or .zip) file to write to the USB "
              "drive(s)");
    EXPECT_EQ(Control<QLabel>(window, IdTitle).text(), "Create and write an image of a USB drive");
    EXPECT_TRUE(Control<QLabel>(window, IdTitle).font().bold());
    // The group box font is inherited by its children unless they are given their own, which is
    // why an option inside is checked as well.
    QFont heading = Control<QGroupBox>(window, IdStep2Group).font();
    EXPECT_TRUE(heading.bold() && heading.italic());
    // The options under a heading keep the plain font.
    EXPECT_FALSE(Control<QCheckBox>(window, IdVerifyOption).font().italic());
    // The window has not been shown, so isVisible would be false for every child; isVisibleTo asks
    // whether the box would appear along with the window.
    EXPECT_FALSE(Control<QCheckBox>(window, IdUfdVerification).isVisibleTo(&window));
    EXPECT_FALSE(Control<QCheckBox>(window, IdUfdVerification).isEnabled());

    QString pane = PaneText(window);
    // Multiline lets ^ and $ match at line ends, so the whole line is checked, from a time such as
    // 0.05s on. The version is spelled out and has to change with the program's.
    EXPECT_TRUE(pane.contains(QRegularExpression(R"(^\d+\.\d\ds - Program: Tarnwick v1\.3\.1002$)",
                                                 QRegularExpression::MultilineOption)))
        << pane.toStdString();
    EXPECT_TRUE(pane.contains(QRegularExpression(R"(s - Date & Time: \d\d/\d\d/\d\d \d\d:\d\d:\d\d$)",
                                                 QRegularExpression::MultilineOption)))
        << pane.toStdString();
    EXPECT_TRUE(pane.contains("s - Application Path: ")) << pane.toStdString();
    // Ready is the last of the start lines; whatever is logged while the window is built must come
    // before it.
    EXPECT_TRUE(pane.endsWith("s - Ready...")) << pane.toStdString();
}

TEST_F(MainWindowTest, LogLinesOfOtherThreadsNeverWaitForTheWindow) {
    MainWindow window(NoFormatTools());
    // Brings the start lines into the pane first, so that what arrives later is the worker's.
    PaneText(window);
    // The UI thread is busy (not serving events) while a worker logs.
    std::thread worker([] {
        for (int i = 0; i < 100; ++i) LogWrite(LogNormal, "worker line %d", i);
    });
    // Nothing serves the UI thread's events while it waits here. If LogWrite waited for the
    // window, the worker could not end and the join would hang.
    worker.join();
    LogWrite(LogDebug, "hidden debug line");
    QString pane = PaneText(window);
    EXPECT_TRUE(pane.contains("s - worker line 0\n")) << pane.toStdString();
    EXPECT_TRUE(pane.endsWith("s - worker line 99")) << pane.toStdString();
    EXPECT_FALSE(pane.contains("hidden debug line"));
    EXPECT_TRUE(window.LogPane().isReadOnly());
}

// Each line added brings the pane back to the left, where the times are,
// however long the line before it or the line itself; the newest at the bottom.
TEST_F(MainWindowTest, LogPaneScrollsBackToTheLeftForEachLine) {
    MainWindow window(NoFormatTools());
    window.resize(1024, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QScrollBar& across = *window.LogPane().horizontalScrollBar();
    QScrollBar& down = *window.LogPane().verticalScrollBar();
    // 400 wide letters outrun a window 1024 pixels across, so there is room to scroll sideways and
    // a value of 0 means something.
    const std::string wide(400, 'w');
    // The short line in the middle is checked while the wide one is still in the pane, so the
    // scroll range stays above zero for it too.
    for (const std::string& line : {wide, std::string("short line"), "long again " + wide}) {
        // The text goes in as an argument, not as the format, so that a percent sign in a line
        // would do no harm.
        LogWrite(LogNormal, "%s", line.c_str());
        PaneText(window);
        EXPECT_GT(across.maximum(), 0);
        EXPECT_EQ(across.value(), 0) << line.substr(0, 20);
        EXPECT_EQ(down.value(), down.maximum()) << line.substr(0, 20);
    }
}

TEST_F(MainWindowTest, EnableControlsAroundARun) {
    MainWindow window(NoFormatTools());
    Control<QRadioButton>(window, IdCreateAction).click();
    // Moves the box off its default, so that finding it checked after the run shows the default
    // was restored.
    Control<QCheckBox>(window, IdVerifyOption).click();
    window.EnableControls(false);
    for (int id : {IdSelectAll, IdSelectNone, IdRefreshDrives, IdWriteAction, IdCreateAction, IdZeroAction,
                   IdReformatAction, IdVerifyOption, IdExtendOption, IdBootOnlyOption, IdBlockMapOption,
                   IdCapacityOption, IdBrowse, IdFileBox, IdExit})
        EXPECT_FALSE(Control<QWidget>(window, id).isEnabled()) << id;
    window.SetRunButtonText("Abort");
    // The run button is the one way to stop a run, so it has to stay on while the controls around
    // it are off.
    EXPECT_TRUE(Control<QPushButton>(window, IdRun).isEnabled());
    EXPECT_EQ(Control<QPushButton>(window, IdRun).text(), "Abort");

    window.EnableControls(true);
    // Reformat is missing from this list because the tool folder is empty, and so are the options
    // that Create does not use.
    for (int id : {IdSelectAll, IdSelectNone, IdRefreshDrives, IdWriteAction, IdCreateAction, IdZeroAction,
                   IdVerifyOption, IdBrowse, IdFileBox, IdExit})
        EXPECT_TRUE(Control<QWidget>(window, id).isEnabled()) << id;
    // The action's caption and defaults come back.
    EXPECT_EQ(Control<QPushButton>(window, IdRun).text(), "Create");
    EXPECT_TRUE(Control<QCheckBox>(window, IdVerifyOption).isChecked());
    EXPECT_FALSE(Control<QCheckBox>(window, IdExtendOption).isEnabled());
}

TEST_F(MainWindowTest, ReformatOfferedOnlyWithTheFormatTools) {
    test::TempDir withTool, notExecutable;
    test::WriteFile(withTool / "mkntfs", "#!/bin/sh\n", true);
    // The same file without the execute bit: a tool that is there but cannot be run must count as
    // absent.
    test::WriteFile(notExecutable / "mkntfs", "#!/bin/sh\n", false);
    struct Case {
        std::string searchPath;
        bool offered;
    } cases[] = {{tools.Path(), false}, {notExecutable.Path(), false}, {withTool.Path(), true}};
    for (const auto& c : cases) {
        MainWindowSettings settings;
        settings.toolSearchPath = c.searchPath;
        MainWindow window(settings);
        auto& reformat = Control<QRadioButton>(window, IdReformatAction);
        EXPECT_EQ(reformat.isEnabled(), c.offered) << c.searchPath;
        // Both name what the action needs here, whether or not it is offered.
        EXPECT_EQ(reformat.text().toStdString(), "Reformat USB drive (needs the NTFS tools)");
        EXPECT_EQ(ToolTipText(IdReformatAction).toStdString(),
                  "Tarnwick will reformat the drive to reclaim any disk space on drive. The drive will be formatted "
                  "with NTFS FileSystem. This action is only available when the NTFS tools (mkntfs, from ntfs-3g) "
                  "are installed.");
        // A run switches the controls off and on again; coming back on must not offer Reformat
        // where the tools are missing.
        window.EnableControls(false);
        window.EnableControls(true);
        EXPECT_EQ(reformat.isEnabled(), c.offered) << c.searchPath << " after a run";
    }
}

TEST_F(MainWindowTest, DefaultImageFileLooksForBinThenImgThenIso) {
    // With no image, or no folder at all, the answer is the placeholder text and not an empty
    // string.
    EXPECT_EQ(DefaultImageFile(folder.Path()), ImagePlaceholder);
    EXPECT_EQ(DefaultImageFile(folder / "missing"), ImagePlaceholder);
    test::WriteFile(folder / "a.iso", "iso");
    EXPECT_EQ(DefaultImageFile(folder.Path()), folder / "a.iso");
    // The kind of file decides before the name does: c.IMG wins over a.iso although it sorts
    // later, and its upper-case ending counts as .img.
    test::WriteFile(folder / "c.IMG", "img");
    EXPECT_EQ(DefaultImageFile(folder.Path()), folder / "c.IMG");
    test::WriteFile(folder / "b.bin", "bin");
    ::mkdir((folder / "folder.bin").c_str(), 0755);  // a folder is no image
    // Now all three kinds are there and .bin comes first.
    EXPECT_EQ(DefaultImageFile(folder.Path()), folder / "b.bin");

    MainWindow window(NoFormatTools());
    EXPECT_EQ(window.ImagePath().toStdString(), folder / "b.bin");
}

// An installed program's folder holds the system's files: an image found
// beside it there is none the user put; the box starts empty, or with the
// image the user chose last time. The system folders are faked under a test
// root.
TEST_F(MainWindowTest, NoImageBesideAProgramInASystemFolder) {
    test::TempDir root;
    // From here on the system folders are looked for under the temporary root, so root/usr/bin
    // counts as /usr/bin and nothing is written to the real ones.
    platform::SetSysRoot(root.Path());
    test::WriteFile(folder / "remembered.img", "img");
    struct Case {
        const char* programFolder;  // under the root
        bool offered;
    } cases[] = {
        {"usr/bin", false},     {"usr/local/bin", false}, {"opt/tarnwick", false}, {"bin", false},
        {"sbin", false},        {"usr", false},           {"usrlocal/bin", true},  {"home/user/tarnwick", true},
        {"srv/bin", true},
    };
    // The cases cover whole path parts and their place: usr/bin is a system folder, usrlocal/bin
    // merely starts with the same letters, and srv/bin has its bin below a folder that is not one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.programFolder);
        const std::string beside = root / c.programFolder;
        std::filesystem::create_directories(beside);
        test::WriteFile(beside + "/stray.bin", "bin");
        programFolder = beside;
        // The window is a temporary that is gone at the end of the statement, so no two windows
        // exist at once.
        EXPECT_EQ(MainWindow(NoFormatTools()).ImagePath().toStdString(), c.offered ? beside + "/stray.bin" : "");
        // Writes the stored value directly, as if an earlier window had kept this image.
        QSettings("Holmvale", "Tarnwick").setValue("image", QString::fromStdString(folder / "remembered.img"));
        MainWindowSettings keeping = NoFormatTools();
        keeping.keepChoices = true;
        // The remembered image wins in every case, also where stray.bin beside the program would
        // have been offered.
        EXPECT_EQ(MainWindow(keeping).ImagePath().toStdString(), folder / "remembered.img");
        // Cleared within the loop, so that the next case starts without a remembered image.
        QSettings("Holmvale", "Tarnwick").clear();
    }
    platform::SetSysRoot("");
}

TEST_F(MainWindowTest, BrowseForWriteOpensAnExistingImage) {
    test::WriteFile(folder / "disk.img", "img");
    MainWindow window(NoFormatTools());
    QStringList filters;
    QString directory;
    // Runs while the click below is still inside the dialog. What it reads goes out through the
    // captured locals and is compared once the dialog has closed.
    OnNextModal<QFileDialog>([&](QFileDialog& dialog) {
        filters = dialog.nameFilters();
        directory = dialog.directory().absolutePath();
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
        TypeFileName(dialog, folder / "disk.img");
        // QFileDialog makes accept protected while QDialog has it public. The call is virtual, so
        // the file dialog's own checks still run.
        static_cast<QDialog&>(dialog).accept();  // as the dialog's own button does
    });
    Control<QPushButton>(window, IdBrowse).click();
    EXPECT_EQ(filters, QStringList({"image file (*.bin *.iso *.img *.gz *.xz *.zst *.bz2 *.zip)", "bin files (*.bin)", "iso files (*.iso)",
                                    "img files (*.img)", "compressed image (*.gz *.xz *.zst *.bz2 *.zip)",
                                    "All Files (*)"}));
    // No image was in the program folder's default choice except disk.img, so the dialog opens in
    // that folder.
    EXPECT_EQ(directory.toStdString(), folder.Path());
    EXPECT_EQ(window.ImagePath().toStdString(), folder / "disk.img");
    EXPECT_TRUE(PaneText(window).endsWith(QString::fromStdString("s - File " + (folder / "disk.img") + " selected.")));
}

TEST_F(MainWindowTest, BrowseForCreateSavesABinFile) {
    MainWindow window(NoFormatTools());
    Control<QRadioButton>(window, IdCreateAction).click();
    // Remembered so that the cancelled dialog can be shown to leave the box as it was.
    QString before = window.ImagePath();

    OnNextModal<QFileDialog>([](QFileDialog& dialog) { dialog.reject(); });
    Control<QPushButton>(window, IdBrowse).click();
    EXPECT_EQ(window.ImagePath(), before);  // cancelled: nothing changes

    QStringList filters;
    OnNextModal<QFileDialog>([&](QFileDialog& dialog) {
        filters = dialog.nameFilters();
        EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
        // Saving over an existing file loses it, so the dialog must keep its question before
        // overwriting.
        EXPECT_FALSE(dialog.testOption(QFileDialog::DontConfirmOverwrite));
        // Typed without an ending; the path that comes back is backup.bin, so the default ending
        // was added.
        TypeFileName(dialog, folder / "backup");
        static_cast<QDialog&>(dialog).accept();  // as the dialog's own button does
    });
    Control<QPushButton>(window, IdBrowse).click();
    EXPECT_EQ(filters, QStringList({"bin files (*.bin)"}));
    EXPECT_EQ(window.ImagePath().toStdString(), folder / "backup.bin");
}

TEST_F(MainWindowTest, BrowseDoesNothingForZero) {
    MainWindow window(NoFormatTools());
    // Zero has no use for a file and its Browse button is off, so the method is called directly to
    // show that it refuses by itself.
    Control<QRadioButton>(window, IdZeroAction).click();
    window.BrowseForImageFile();  // would block on a dialog if it opened one
    EXPECT_EQ(window.ImagePath(), "");
}

TEST_F(MainWindowTest, TypingAPathReplacesThePlaceholder) {
    MainWindow window(NoFormatTools());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& box = Control<QLineEdit>(window, IdFileBox);
    EXPECT_EQ(box.text(), "");
    EXPECT_EQ(box.placeholderText(), "<Please select a .bin, .img or .iso file>");
    box.setFocus();
    // Real key presses go in, so the text must come out as typed, with no rest of the hint before
    // or after it.
    QTest::keyClicks(&box, "/srv/a.img");
    EXPECT_EQ(window.ImagePath(), "/srv/a.img");
}

// The SHA-256 box beside the image: Write's alone, filled from a SHA256SUMS
// beside the chosen file, never over what the user typed.
TEST_F(MainWindowTest, Sha256BoxIsFilledFromTheListBesideTheImage) {
    const std::string digest(64, 'a'), typed(64, 'b');
    // The list holds both usual forms of a line, two blanks or a blank and a star before the name,
    // and the second entry would show a digest taken from the wrong line.
    test::WriteFile(folder / "SHA256SUMS", digest + "  stick.img\n" + std::string(64, 'c') + " *other.img\n");
    test::WriteFile(folder / "stick.img", "image");
    MainWindow window(NoFormatTools());
    auto& file = Control<QLineEdit>(window, IdFileBox);
    auto& sha256 = Control<QLineEdit>(window, IdSha256Box);
    EXPECT_TRUE(sha256.isEnabled());
    file.setText(QString::fromStdString(folder / "stick.img"));
    EXPECT_EQ(window.Sha256().toStdString(), digest);
    // The file need not exist for this: a name the list does not have takes the filled-in digest
    // away, as it would be wrong for the new image.
    file.setText(QString::fromStdString(folder / "unlisted.img"));
    EXPECT_EQ(window.Sha256(), "");  // what the list gave goes with its image
    sha256.setFocus();
    // Key presses mark the digest as the user's own. From here on choosing stick.img again must
    // not put the listed one in its place.
    QTest::keyClicks(&sha256, QString::fromStdString(typed));
    file.setText(QString::fromStdString(folder / "stick.img"));
    EXPECT_EQ(window.Sha256().toStdString(), typed);
    file.setText("https://example.org/stick.img.xz");  // an address's list is the set-up's to fetch
    EXPECT_EQ(window.Sha256().toStdString(), typed);
    // Create and Zero write no image file to a drive, so there is nothing to compare with a
    // digest.
    for (int action : {IdCreateAction, IdZeroAction}) {
        Control<QRadioButton>(window, action).click();
        EXPECT_FALSE(sha256.isEnabled()) << action;
    }
}

// Browse opens where the image in the box lies, else in Downloads, else at home.
TEST_F(MainWindowTest, BrowseOpensInTheImageFolderElseDownloadsElseHome) {
    test::TempDir home;
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    // The home and config folders both move into a temporary one, so the tester's own Downloads
    // folder and folder settings play no part.
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home / ".config"));
    ::mkdir((folder / "images").c_str(), 0755);
    struct Case {
        const char* name;
        std::string box;
        bool downloads;
        std::string opens;
    } cases[] = {
        {"image's folder", folder / "images/new.bin", true, folder / "images"},
        {"missing folder", folder / "gone/new.bin", true, home / "Downloads"},
        {"empty box", "", true, home / "Downloads"},
        {"no Downloads", "", false, home.Path()},
    };
    // The image itself need not exist, just its folder: images/new.bin opens images, while
    // gone/new.bin falls back to Downloads.
    for (const auto& c : cases) {
        // Makes the folder's presence match the case. An mkdir of a folder that is already there
        // fails without harm, so its result is not looked at.
        if (c.downloads)
            ::mkdir((home / "Downloads").c_str(), 0755);
        else
            ::rmdir((home / "Downloads").c_str());
        MainWindow window(NoFormatTools());
        window.FileBox().setText(QString::fromStdString(c.box));
        QString directory;
        OnNextModal<QFileDialog>([&](QFileDialog& dialog) {
            directory = dialog.directory().absolutePath();
            dialog.reject();
        });
        Control<QPushButton>(window, IdBrowse).click();
        EXPECT_EQ(directory.toStdString(), c.opens) << c.name;
    }
    qputenv("HOME", oldHome);
    // A null value means the variable was not set at all, which is not the same as empty, so it is
    // removed again rather than set to nothing.
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

// A file dropped on the window or on the file box becomes the image; a
// folder, a remote URL or a drop while the box is off changes nothing.
TEST_F(MainWindowTest, DroppingAnImageFilePutsItsPathInStep3) {
    test::WriteFile(folder / "stick.img.xz", "xz");
    MainWindow window(NoFormatTools());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Sends the drop even when the enter event was refused, which a window system would not do;
    // the box must stay unchanged then as well. The result tells whether the enter event was
    // accepted.
    auto drop = [&](QWidget& target, const QUrl& url) {
        QMimeData data;
        data.setUrls({url});
        QPoint at = target.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &enter);
        bool accepted = enter.isAccepted();
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&target, &dropped);
        return accepted;
    };
    const QUrl image = QUrl::fromLocalFile(QString::fromStdString(folder / "stick.img.xz"));
    auto& box = Control<QLineEdit>(window, IdFileBox);
    struct Case {
        const char* name;
        QWidget* target;
        QUrl url;
        bool taken;
    } cases[] = {
        {"folder on the window", &window, QUrl::fromLocalFile(QString::fromStdString(folder.Path())), false},
        {"remote file", &window, QUrl("https://example.com/stick.img"), false},
        {"file on the window", &window, image, true},
        {"file on the box", &box, image, true},
    };
    for (const auto& c : cases) {
        // A known text before each drop shows whether the drop replaced it or left it alone.
        box.setText("typed");
        EXPECT_EQ(drop(*c.target, c.url), c.taken) << c.name;
        EXPECT_EQ(window.ImagePath().toStdString(), c.taken ? folder / "stick.img.xz" : "typed") << c.name;
    }
    EXPECT_TRUE(PaneText(window).endsWith(QString::fromStdString("s - File " + (folder / "stick.img.xz") + " selected.")));

    // Zero switches the file box off, and with it the window has to refuse the very file it took a
    // moment ago.
    Control<QRadioButton>(window, IdZeroAction).click();
    box.setText("typed");
    EXPECT_FALSE(drop(window, image));
    EXPECT_EQ(window.ImagePath(), "typed");
}

// The program's window starts with what the user chose last time; the
// defaults an action brings back after a run are no choice of the user.
TEST_F(MainWindowTest, ChoicesAreKeptForTheNextStart) {
    QSettings("Holmvale", "Tarnwick").clear();
    MainWindowSettings keeping = NoFormatTools();
    keeping.keepChoices = true;
    test::WriteFile(folder / "stick.img.gz", "gz");
    {
        // Each block ends its window before the next one is built, as one start of the program
        // follows another.
        MainWindow window(keeping);
        Control<QRadioButton>(window, IdZeroAction).click();
        Control<QCheckBox>(window, IdBootOnlyOption).click();
        Control<QCheckBox>(window, IdCapacityOption).click();
    }
    {
        MainWindow window(keeping);
        EXPECT_TRUE(Control<QRadioButton>(window, IdZeroAction).isChecked());
        EXPECT_EQ(currentAction.load(), ActionType::Zero);
        EXPECT_EQ(Control<QPushButton>(window, IdRun).text(), "Zero");
        EXPECT_TRUE(Control<QCheckBox>(window, IdBootOnlyOption).isChecked());
        EXPECT_TRUE(Control<QCheckBox>(window, IdCapacityOption).isChecked());
        Control<QRadioButton>(window, IdWriteAction).click();
        // Switched off by the user, then switched on again by the defaults at the run's end. The
        // next window must find it off, since that was the last choice the user made.
        Control<QCheckBox>(window, IdVerifyOption).click();  // off
        window.FileBox().setText(QString::fromStdString(folder / "stick.img.gz"));
        window.EnableControls(false);
        window.EnableControls(true);  // a run's end: the action's defaults again
    }
    {
        MainWindow window(keeping);
        EXPECT_TRUE(Control<QRadioButton>(window, IdWriteAction).isChecked());
        EXPECT_FALSE(Control<QCheckBox>(window, IdVerifyOption).isChecked());
        EXPECT_EQ(window.ImagePath().toStdString(), folder / "stick.img.gz");
    }
    // An image to write that has gone since is not offered again; a window
    // that keeps no choices starts as always.
    ::unlink((folder / "stick.img.gz").c_str());
    {
        MainWindow window(keeping);
        // The stored path is still there, but its file is not, so the box starts empty.
        EXPECT_EQ(window.ImagePath(), "");
    }
    {
        MainWindow window(NoFormatTools());
        EXPECT_TRUE(Control<QCheckBox>(window, IdVerifyOption).isChecked());
    }
    // Reformat kept, but the format tools have gone since: Write with its
    // own defaults, not Reformat's options.
    test::TempDir withTool;
    test::WriteFile(withTool / "mkntfs", "#!/bin/sh\n", true);
    // Same settings but with a folder that has the tool, so that Reformat can be chosen and kept
    // here and is missing in the next window.
    MainWindowSettings formatting = keeping;
    formatting.toolSearchPath = withTool.Path();
    {
        MainWindow window(formatting);
        Control<QRadioButton>(window, IdReformatAction).click();
        Control<QCheckBox>(window, IdCapacityOption).click();
    }
    {
        MainWindow window(keeping);
        EXPECT_TRUE(Control<QRadioButton>(window, IdWriteAction).isChecked());
        EXPECT_TRUE(Control<QCheckBox>(window, IdVerifyOption).isChecked());
        // The capacity option was checked for Reformat. Falling back to Write must drop it along
        // with the action it belonged to.
        EXPECT_FALSE(Control<QCheckBox>(window, IdCapacityOption).isChecked());
    }
    QSettings("Holmvale", "Tarnwick").clear();
}

// Offscreen there is no browser to open a page with: the message tells
// where the help file is, and the log keeps it.
TEST_F(MainWindowTest, HelpWithoutABrowserNamesTheHelpFile) {
    const std::string page = folder / "HELP/HTML/index.html";
    struct Case {
        const char* name;
        bool pagePresent;
        std::string says;
    } cases[] = {
        {"no pages", false,
         "The help files were not found: neither " + page + " nor the installed help folder has them."},
        {"pages beside the program", true, "The help file is " + page + " (open it in any browser)."},
    };
    // The order matters: the pages made for the second case stay in the folder, so the case
    // without them has to come first.
    for (const auto& c : cases) {
        if (c.pagePresent) {
            std::filesystem::create_directories(folder / "HELP/HTML");
            test::WriteFile(page, "<html></html>");
        }
        MainWindow window(NoFormatTools());
        QString caption, text;
        test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
        Control<QPushButton>(window, IdHelp).click();
        EXPECT_EQ(caption, "No default browser") << c.name;
        EXPECT_EQ(text.toStdString(), "Could not start your default internet browser\nto load the browser-based "
                                      "help files.\n\n" + c.says)
            << c.name;
        EXPECT_TRUE(PaneText(window).endsWith(QString::fromStdString("s - Help could not be opened. " + c.says)))
            << c.name;
    }
}

// A small laptop screen: the whole window fits 1024 x 600, every control at
// least its own minimum size and none over another.
TEST_F(MainWindowTest, FitsASmallScreenWithoutOverlaps) {
    MainWindow window(NoFormatTools());
    test::FillThreeDrives(driveTable);
    BuildDriveTree(window.Tree(), driveTable);
    // Taken with the tree filled, since the contents may add to what the window needs.
    const QSize hint = window.minimumSizeHint();
    EXPECT_LE(hint.width(), 1024) << hint.width() << "x" << hint.height();
    std::printf("minimum size hint %dx%d\n", hint.width(), hint.height());
    EXPECT_LE(hint.height(), 600 - 40) << hint.width() << "x" << hint.height() << " (a title bar of 40 left)";
    window.resize(1024, 560);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Qt does not let a window get smaller than its layout's minimum, so a layout that needs more
    // than 560 pixels would show up here.
    EXPECT_EQ(window.size(), QSize(1024, 560));
    std::vector<QWidget*> controls;
    for (QWidget* child : window.findChildren<QWidget*>()) {
        // Takes the window's direct children and those of its group boxes. Inner parts such as a
        // viewport or a scroll bar belong to their control and are left out.
        bool ours = child->parentWidget() == &window || qobject_cast<QGroupBox*>(child->parentWidget());
        if (ours && child->isVisible()) controls.push_back(child);
    }
    // Positions are relative to the parent, so controls of different groups can be compared only
    // after mapping them to the window.
    auto place = [&](QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
    for (QWidget* control : controls) {
        QRect at = place(control);
        EXPECT_TRUE(window.rect().contains(at)) << control->metaObject()->className() << " "
                                                << control->objectName().toStdString();
        QSize least = control->minimumSizeHint();
        EXPECT_GE(at.height(), least.height()) << control->objectName().toStdString();
        // A group box lies around its own controls by design, so pairs where one contains the
        // other are skipped.
        for (QWidget* other : controls)
            if (other != control && !control->isAncestorOf(other) && !other->isAncestorOf(control)) {
                EXPECT_FALSE(at.intersects(place(other)))
                    << control->metaObject()->className() << " " << control->objectName().toStdString() << " over "
                    << other->metaObject()->className() << " " << other->objectName().toStdString();
            }
    }
    // The tree shows the three drives with their partitions; the log some lines.
    EXPECT_GE(window.Tree().viewport()->height(), 4 * window.Tree().fontMetrics().height());
    EXPECT_GE(window.LogPane().viewport()->height(), 3 * window.LogPane().fontMetrics().height());
}

// The first size on the screen the window opens on. Qt's offscreen screen is
// set when the program starts, so each screen is a run of this test in a
// child process whose platform is configured with that screen; the child
// saves a picture of the window, /tmp/tarnwick-first-WxH.png.
TEST_F(MainWindowTest, FirstSizeFitsTheScreenItOpensOn) {
    // The variable tells the two roles apart: the child finds it set, checks one screen and
    // returns, while the parent goes on to start the children.
    if (const char* screen = std::getenv("TARNWICK_TEST_SCREEN")) {
        const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
        // Makes sure the platform took the configured screen, without which the sizes below would
        // say nothing.
        ASSERT_EQ(QString("%1x%2").arg(available.width()).arg(available.height()), screen);
        MainWindow window(NoFormatTools());
        test::FillThreeDrives(driveTable);
        BuildDriveTree(window.Tree(), driveTable);
        for (int line = 0; line < 3; ++line) LogWrite(LogNormal, "log line %d", line);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        const QSize least = window.minimumSizeHint();
        const QSize first = window.size();
        std::printf("screen %s, first size %dx%d, least %dx%d\n", screen, first.width(), first.height(),
                    least.width(), least.height());
        // Has to be set together with the screen, as the parent does, because a string cannot be
        // made from a null pointer.
        const std::string wanted = std::getenv("TARNWICK_TEST_SIZE");
        // "1000x560" gives 1000, as stoi stops at the x, and 560 from the part after it; "least"
        // has no digits and so is tested first.
        const QSize expected =
            wanted == "least" ? least : QSize(std::stoi(wanted), std::stoi(wanted.substr(wanted.find('x') + 1)));
        EXPECT_EQ(first, expected);
        EXPECT_TRUE(first.width() >= least.width() && first.height() >= least.height());
        EXPECT_TRUE(window.grab().save(QString("/tmp/tarnwick-first-%1.png").arg(screen)));
        // On a screen smaller than the window's minimum, as 800x400 is meant to be, not everything
        // can be visible and there is nothing more to ask.
        if (least.width() > available.width() || least.height() > available.height()) return;
        // Where the least fits: the run button, the bar and two log lines on screen.
        const QRect onScreen = QGuiApplication::primaryScreen()->availableGeometry();
        auto global = [](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
        EXPECT_TRUE(first.width() <= available.width() && first.height() <= available.height());
        for (QWidget* control : {static_cast<QWidget*>(Find<QPushButton>(window, IdRun)),
                                 static_cast<QWidget*>(&window.ProgressBar())})
            EXPECT_TRUE(control->isVisible() && onScreen.contains(global(control)))
                << control->objectName().toStdString();
        QWidget* log = window.LogPane().viewport();
        // The part of the log outside the screen does not count, so the height is taken after
        // cutting it off.
        QRect logShown = global(log).intersected(onScreen);
        EXPECT_GE(logShown.height(), 2 * window.LogPane().fontMetrics().lineSpacing()) << logShown.height();
        return;
    }
    struct Case {
        const char* screen;
        const char* size;  // the first size, or "least" for the window's minimum
    } cases[] = {
        {"1366x768", "1000x700"},
        {"1024x600", "1000x560"},
        {"800x400", "least"},
    };
    // The link leads to the running test program itself, which is started again below with a
    // filter for this one test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const auto& c : cases) {
        const std::string screen = c.screen;
        const std::string config = folder / ("screen-" + screen + ".json");
        // For "1024x600" this writes a width of 1024 and a height of 600 into the file that the
        // offscreen platform reads.
        test::WriteFile(config, "{\"screens\": [{\"name\": \"small\", \"x\": 0, \"y\": 0, \"width\": " +
                                    screen.substr(0, screen.find('x')) + ", \"height\": " +
                                    screen.substr(screen.find('x') + 1) + "}]}");
        test::CommandResult child =
            test::Run({"env", "QT_QPA_PLATFORM=offscreen:configfile=" + config, "TARNWICK_TEST_SCREEN=" + screen,
                       std::string("TARNWICK_TEST_SIZE=") + c.size, self,
                       "--gtest_filter=MainWindowTest.FirstSizeFitsTheScreenItOpensOn"});
        EXPECT_EQ(child.exitCode, 0) << child.output;
        // A filter that matches no test also ends with 0, so the output must say that one test
        // passed. Renaming this test means changing the filter too.
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        const size_t said = child.output.find("screen ");
        if (said != std::string::npos)
            std::printf("%s\n", child.output.substr(said, child.output.find('\n', said) - said).c_str());
    }
}

// Enter (the OK command), Esc and the close box all end the program like
// Exit, but only while the Exit button is enabled.
TEST_F(MainWindowTest, ExitRefusedWhileARunIsActive) {
    // The loop below knows the Exit button by its place as the fourth way, index 3, so a new way
    // has to go after it or the index must follow.
    const std::function<void(MainWindow&)> ways[] = {
        [](MainWindow& w) { w.close(); },
        [](MainWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](MainWindow& w) { QTest::keyClick(Find<QLineEdit>(w, IdFileBox), Qt::Key_Return); },
        [](MainWindow& w) { Find<QPushButton>(w, IdExit)->click(); },
    };
    int way = 0;
    for (const auto& leave : ways) {
        MainWindow window(NoFormatTools());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.EnableControls(false);
        QString caption, text;
        // A disabled button swallows the click, so no warning box would open and an answer
        // prepared for one would be left waiting.
        if (way == 3) {
            EXPECT_FALSE(Find<QPushButton>(window, IdExit)->isEnabled());
        } else {
            // The warning blocks inside leave, so its answer has to be ready before the window is
            // asked to close.
            test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
            leave(window);
            EXPECT_EQ(caption, "Tarnwick - Exit Warning") << way;
            EXPECT_EQ(text, "Warning: Imaging in progress.\nPlease \"Abort\" imaging before exiting.") << way;
            EXPECT_TRUE(window.isVisible()) << way;
        }
        window.EnableControls(true);
        // The same way out that was refused must now work, which shows that the run state and
        // nothing else held it back.
        leave(window);
        EXPECT_FALSE(window.isVisible()) << way;
        ++way;
    }
}

}  // namespace
}  // namespace tarnwick

// The main window as assistive technology sees it, through Qt's accessible
// interfaces (what the desktop's accessibility bridge reads and calls):
// names, descriptions and the actions of the radios and check boxes.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/window/ToolTips.h"
#include "common/ActionTable.h"
#include "common/ProcessState.h"
#include "tests/support/Commands.h"

namespace tarnwick {
namespace {

using test::Find;

class AccessibleWindowTest : public ::testing::Test {
protected:
    AccessibleWindowTest() { programFolder = folder.Path(); }
    ~AccessibleWindowTest() override {
        driveTable.Clear();
        programFolder.clear();
        QSettings("Holmvale", "Tarnwick").clear();
    }
    MainWindowSettings Settings(bool keepChoices = false) {
        MainWindowSettings settings;
        settings.toolSearchPath = folder.Path();
        settings.keepChoices = keepChoices;
        return settings;
    }
    // What a screen reader's "activate" does: the control's own first action.
    static void DefaultAction(QWidget& control) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&control);
        ASSERT_NE(face, nullptr);
        QAccessibleActionInterface* actions = face->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_FALSE(actions->actionNames().isEmpty());
        actions->doAction(actions->actionNames().first());
    }
    static QString Text(QWidget& control, QAccessible::Text kind) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&control);
        return face ? face->text(kind) : QString("(none)");
    }

    test::TempDir folder;  // the program folder, without format tools
};

// The tree and its column, the bar by their own names; every tip as its
// plain text, never the markup that lays it out on screen.
TEST_F(AccessibleWindowTest, ControlsAreNamedAndTipsArePlainText) {
    MainWindow window(Settings());
    test::FillThreeDrives(driveTable);
    BuildDriveTree(window.Tree(), driveTable);
    QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(&window.Tree());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->role(), QAccessible::Tree);
    EXPECT_EQ(tree->text(QAccessible::Name), "USB drives");
    ASSERT_NE(tree->tableInterface(), nullptr);
    EXPECT_EQ(tree->tableInterface()->columnDescription(0), "USB drive");
    EXPECT_EQ(Text(window.ProgressBar(), QAccessible::Name), "Overall progress");

    for (int id : {IdWriteAction, IdCreateAction, IdZeroAction, IdReformatAction, IdVerifyOption, IdBootOnlyOption,
                   IdExtendOption, IdBlockMapOption, IdCapacityOption, IdSha256Box}) {
        QWidget* control = Find<QWidget>(window, id);
        ASSERT_NE(control, nullptr) << id;
        EXPECT_TRUE(control->toolTip().contains("<table")) << id;  // the tip on screen keeps its layout
        EXPECT_EQ(Text(*control, QAccessible::Description), ToolTipText(id)) << id;
        EXPECT_FALSE(Text(*control, QAccessible::Description).contains('<')) << id;
    }
}

// A radio's default action chooses its action as a click does: the run
// button, the options and the kept choice follow. A check box's default
// action is kept as the user's choice too.
TEST_F(AccessibleWindowTest, DefaultActionsDoWhatAClickDoes) {
    QSettings("Holmvale", "Tarnwick").clear();
    MainWindow window(Settings(true));
    Find<QRadioButton>(window, IdZeroAction)->click();
    struct Case {
        int id;
        ActionType action;
    } cases[] = {
        {IdWriteAction, ActionType::Write},
        {IdCreateAction, ActionType::Create},
        {IdZeroAction, ActionType::Zero},
        {IdWriteAction, ActionType::Write},
    };
    for (const auto& c : cases) {
        auto* radio = Find<QRadioButton>(window, c.id);
        DefaultAction(*radio);
        const ActionRow& row = ActionTable(c.action);
        EXPECT_TRUE(radio->isChecked()) << c.id;
        EXPECT_EQ(currentAction.load(), c.action) << c.id;
        EXPECT_EQ(Find<QPushButton>(window, IdRun)->text(), row.actionName) << c.id;
        EXPECT_EQ(Find<QCheckBox>(window, IdVerifyOption)->isChecked(), row.verifyChecked) << c.id;
        EXPECT_EQ(QSettings("Holmvale", "Tarnwick").value("action").toInt(), static_cast<int>(c.action)) << c.id;
    }
    auto* verify = Find<QCheckBox>(window, IdVerifyOption);
    ASSERT_TRUE(verify->isChecked());
    DefaultAction(*verify);
    EXPECT_FALSE(verify->isChecked());
    EXPECT_EQ(QSettings("Holmvale", "Tarnwick").value("options/verify").toBool(), false);
    DefaultAction(*verify);
    EXPECT_EQ(QSettings("Holmvale", "Tarnwick").value("options/verify").toBool(), true);
    // Disabled around a run, the radios offer no action, and one done anyway does nothing.
    window.EnableControls(false);
    QAccessibleInterface* zero = QAccessible::queryAccessibleInterface(Find<QRadioButton>(window, IdZeroAction));
    ASSERT_NE(zero, nullptr);
    EXPECT_TRUE(zero->actionInterface()->actionNames().isEmpty());
    zero->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(currentAction.load(), ActionType::Write);
    window.EnableControls(true);
}

}  // namespace
}  // namespace tarnwick

// The main window's commands: the buttons, the drive tree's notifications,
// Refresh, Browse and Help.
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "app/AboutDialog.h"
#include "app/DriveTree.h"
#include "app/HelpPage.h"
#include "app/ImageFile.h"
#include "app/MainWindow.h"
#include "app/RunControl.h"
#include "log/Log.h"

namespace tarnwick {

// Ties each control to its command. The window is the context object of every connection, so the
// lambdas that capture it are disconnected when it is destroyed.
void MainWindow::ConnectCommands() {
    connect(exit_, &QPushButton::clicked, this, &MainWindow::RequestExit);
    // The clicked signal follows a press, not setChecked, so code that sets one of these radio
    // buttons must call SelectAction itself if it wants its effects.
    connect(write_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Write); });
    connect(create_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Create); });
    connect(zero_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Zero); });
    connect(reformat_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Reformat); });
    connect(browse_, &QPushButton::clicked, this, &MainWindow::BrowseForImageFile);
    connect(run_, &QPushButton::clicked, this, [] { OnRun(); });
    connect(help_, &QPushButton::clicked, this, &MainWindow::ShowHelp);
    connect(about_, &QPushButton::clicked, this, [this] { AboutDialog(this); });
    connect(refresh_, &QPushButton::clicked, this, &MainWindow::RefreshDrives);
    connect(selectAll_, &QPushButton::clicked, this, [this] { SetAllDriveChecks(true); });
    connect(selectNone_, &QPushButton::clicked, this, [this] { SetAllDriveChecks(false); });
    // This signal is sent for changes made by code as well as by the user, so ticks set from the
    // program can reach the count too.
    connect(tree_, &QTreeWidget::itemChanged, this, [this] { UpdateDriveCount(); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { OnTreeDoubleClick(); });
}

void MainWindow::RefreshDrives() {
    QMessageBox question(QMessageBox::Information, "Tarnwick - Refresh drives",
                         "Refreshing drives will clear current drives and their status, Continue?",
                         QMessageBox::Yes | QMessageBox::No, this);
    // Closing the box in any way other than Yes leaves the tree and the progress bar as they were.
    if (question.exec() != QMessageBox::Yes) return;
    progressBar_->setValue(0);
    FillDriveTree(*tree_, Table());
    UpdateDriveCount();
}

void MainWindow::BrowseForImageFile() {
    // Zero and Reformat take no image, so there is nothing to browse for.
    if (zero_->isChecked() || reformat_->isChecked()) return;
    QString path = ChooseImageFile(this, create_->isChecked() ? ActionType::Create : ActionType::Write,
                                   programFolder);
    // A cancelled dialog keeps the path already in the file box.
    if (path.isEmpty()) return;
    LogWrite(LogNormal, "File %s selected.", path.toStdString().c_str());
    fileBox_->setText(path);
}

void MainWindow::ShowHelp() {
    QString page = QString::fromStdString(FindHelpPage(programFolder));
    // A help page that was not found and a page that could not be opened both end in the same
    // warning.
    if (!page.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(page))) return;
    QMessageBox::warning(this, "No default browser",
                         "Could not start your default internet browser\nto load the browser-based help files.");
}

}  // namespace tarnwick

// The main window's commands: the buttons, the drive tree's notifications,
// Refresh, Browse and Help.
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMessageBox>
#include <QUrl>

#include "app/window/AboutDialog.h"
#include "app/tree/DriveTree.h"
#include "app/window/HelpPage.h"
#include "app/window/ImageFile.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "log/Log.h"

namespace tarnwick {

void MainWindow::ConnectCommands() {
    connect(exit_, &QPushButton::clicked, this, &MainWindow::RequestExit);
    connect(write_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Write); });
    connect(create_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Create); });
    connect(zero_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Zero); });
    connect(reformat_, &QRadioButton::clicked, this, [this] { SelectAction(ActionType::Reformat); });
    // A radio checked another way than by the mouse (the keyboard, or the
    // toggle action of assistive technology) chooses its action just as a
    // click does; a click on the checked radio brings its defaults back.
    const std::pair<QRadioButton*, ActionType> radios[] = {{write_, ActionType::Write},
                                                           {create_, ActionType::Create},
                                                           {zero_, ActionType::Zero},
                                                           {reformat_, ActionType::Reformat}};
    for (auto [radio, action] : radios)
        connect(radio, &QRadioButton::toggled, this, [this, action = action](bool checked) {
            if (checked && !applyingAction_) SelectAction(action);
        });
    connect(browse_, &QPushButton::clicked, this, &MainWindow::BrowseForImageFile);
    connect(run_, &QPushButton::clicked, this, [this] { OnRun(*this); });
    connect(help_, &QPushButton::clicked, this, &MainWindow::ShowHelp);
    connect(about_, &QPushButton::clicked, this, [this] { AboutDialog(this); });
    connect(refresh_, &QPushButton::clicked, this, &MainWindow::RefreshDrives);
    connect(selectAll_, &QPushButton::clicked, this, [this] { SetAllDriveChecks(true); });
    connect(selectNone_, &QPushButton::clicked, this, [this] { SetAllDriveChecks(false); });
    connect(tree_, &QTreeWidget::itemChanged, this, [this] { UpdateDriveCount(); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { OnTreeDoubleClick(); });
}

void MainWindow::RefreshDrives() {
    QMessageBox question(QMessageBox::Information, "Tarnwick - Refresh drives",
                         "Refreshing drives will clear current drives and their status, Continue?",
                         QMessageBox::Yes | QMessageBox::No, this);
    if (question.exec() != QMessageBox::Yes) return;
    progressBar_->setValue(0);
    // The drives that are still the same sticks stay checked: the next
    // batch is one click away. Through the helper, the helper is asked for
    // again when it could not be started or has gone.
    drives_->List(ListFor::KeepChecks);
}

void MainWindow::BrowseForImageFile() {
    if (zero_->isChecked() || reformat_->isChecked()) return;
    QString path = ChooseImageFile(this, create_->isChecked() ? ActionType::Create : ActionType::Write,
                                   BrowseFolder(fileBox_->text()));
    if (path.isEmpty()) return;
    LogWrite(LogNormal, "File %s selected.", path.toStdString().c_str());
    fileBox_->setText(path);
}

void MainWindow::TakeDroppedImage(const QString& path) {
    LogWrite(LogNormal, "File %s selected.", path.toStdString().c_str());
    fileBox_->setText(path);
}

bool MainWindow::AcceptsDrop(const QMimeData* data) const {
    return fileBox_->isEnabled() && !DroppedImageFile(data).isEmpty();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (AcceptsDrop(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (AcceptsDrop(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    if (!AcceptsDrop(event->mimeData())) return;
    event->acceptProposedAction();
    TakeDroppedImage(DroppedImageFile(event->mimeData()));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The file box would insert a dropped file's URL into its text: a file
    // dropped there replaces the path like a drop anywhere else.
    if (watched == fileBox_) {
        switch (event->type()) {
        case QEvent::DragEnter:
            dragEnterEvent(static_cast<QDragEnterEvent*>(event));
            return true;
        case QEvent::DragMove:
            dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            dropEvent(static_cast<QDropEvent*>(event));
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void MainWindow::ShowHelp() {
    std::string page = FindHelpPage(programFolder);
    if (!page.empty() && QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(page)))) return;
    // Where the pages are, so that they can be opened by hand; the same
    // words in the log, where they stay once the message is closed.
    std::string where = page.empty()
                            ? "The help files were not found: neither " + programFolder +
                                  "/HELP/HTML/index.html nor the installed help folder has them."
                            : "The help file is " + page + " (open it in any browser).";
    LogWrite(LogNormal, "Help could not be opened. %s", where.c_str());
    QMessageBox::warning(this, "No default browser",
                         QString("Could not start your default internet browser\nto load the browser-based help "
                                 "files.\n\n") +
                             QString::fromStdString(where));
}

}  // namespace tarnwick

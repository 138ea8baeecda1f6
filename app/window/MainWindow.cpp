/*
 * Runs the main window: it starts the drive service, applies the chosen action to the controls,
 * keeps the user's choices and guards the exit during a run. Calls to the service go out through
 * drives_, and its answers come back through DriveEvents, which turns them into changes of the
 * tree, the controls or message boxes. SelectAction sets currentAction and resets the options to
 * that action's defaults, while applyingAction_ keeps those resets from being saved as choices.
 * The enabled state of the Exit button doubles as the mark that no run is active.
 */
#include "app/window/MainWindow.h"

#include <ctime>
#include <fstream>
#include <iterator>

#include <QApplication>
#include <QKeyEvent>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QSystemTrayIcon>

#include "app/run/ControlIds.h"
#include "app/tree/DriveTree.h"
#include "app/tree/DriveTreeDelegate.h"
#include "app/tree/Hotplug.h"
#include "app/window/ImageFile.h"
#include "app/window/LogPane.h"
#include "app/run/MonitorBridge.h"
#include "app/run/RunBoxes.h"
#include "app/window/ToolTips.h"
#include "common/ActionTable.h"
#include "image/ByteStream.h"
#include "image/ImageSource.h"
#include "log/Log.h"

namespace tarnwick {

namespace {
constexpr const char* WriteStep3Text =
    "Step 3: Select the image (.bin, .img, .iso, .gz, .xz, .zst, .bz2 or .zip) file to write to the USB drive(s)";
}  // namespace

// Forwards what the drive service reports to the window. It holds only a reference, so the service
// must be gone before the window's parts are; the destructor sees to that.
class MainWindow::DriveEvents final : public DriveServiceEvents {
public:
    explicit DriveEvents(MainWindow& window) : window_(window) {}
    DriveTable& Table() override { return window_.Table(); }
    void Listed(ListFor purpose, const DriveList& list) override { ShowListedDrives(window_, purpose, list); }
    void DrivesChanged(const std::string& change) override {
        // The service is made before hotplug_, so a change could be told while the pointer is
        // still null.
        if (window_.hotplug_) window_.hotplug_->NoteChange(change);
    }
    std::unique_ptr<MonitorView> RunView() override { return std::make_unique<MonitorBridge>(window_); }
    void ShowFailedBanner() override { window_.CompletionDialog(FailedBanner()); }
    void ControlsBack() override { window_.EnableControls(true); }
    // The namespace is spelled out because the member of the same name hides the free function.
    bool AskAboutSmallDrive(const std::string& text) override { return tarnwick::AskAboutSmallDrive(&window_, text); }
    void ShowError(const std::string& text) override { tarnwick::ShowError(&window_, text); }
    void Notice(const std::string& text) override { tarnwick::Notice(&window_, text); }

private:
    MainWindow& window_;
};

MainWindow::MainWindow(MainWindowSettings settings) : settings_(std::move(settings)) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    BuildControls();
    ConnectCommands();
    // Comes last, since it dereferences the control pointers, which start as null.
    InitMainWindow();
}

// Saving and restoring both walk this list, so their keys agree. Renaming a key makes the value a
// user has kept under the old one unreachable.
std::vector<std::pair<QString, QCheckBox*>> MainWindow::KeptOptions() const {
    return {{"options/verify", verify_},
            {"options/extendPartition", extend_},
            {"options/bootSectorsOnly", bootOnly_},
            {"options/blockMap", blockMap_},
            {"options/checkCapacity", capacity_},
            {"options/signedBlockMaps", signedMaps_},
            {"options/plainImage", plainImage_}};
}

// Restores in a fixed order: the action first, because SelectAction resets the option boxes, then
// the options, then the image. The save handlers are connected last, so restoring does not write
// back half-restored settings.
void MainWindow::RestoreChoices() {
    choices_ = std::make_unique<QSettings>("Holmvale", "Tarnwick");
    QSettings& kept = *choices_;
    bool known = false;
    int action = kept.value("action", -1).toInt(&known);
    // Write has no branch here, because InitMainWindow has already selected it. A kept Reformat
    // whose button is disabled for lack of tools also leaves Write in place; sameAction is then
    // false and the kept options are skipped.
    QRadioButton* button = action == static_cast<int>(ActionType::Create)   ? create_
                           : action == static_cast<int>(ActionType::Zero)     ? zero_
                           : action == static_cast<int>(ActionType::Reformat) ? reformat_
                                                                              : nullptr;
    if (known && button && button->isEnabled()) {
        button->setChecked(true);
        SelectAction(static_cast<ActionType>(action));
    }
    // The options were those of the kept action: of no use for another.
    bool sameAction = known && action == static_cast<int>(currentAction.load());
    for (auto [key, box] : KeptOptions()) {
        QVariant value = kept.value(key);
        // An invalid value means the key was never kept, so the action's default stands instead of
        // a false.
        if (sameAction && box->isEnabled() && value.isValid()) box->setChecked(value.toBool());
    }
    // An image to write must still be there; a created one needs its folder.
    QString image = kept.value("image").toString();
    QFileInfo file(image);
    bool usable = currentAction == ActionType::Create ? file.absoluteDir().exists()
                                                      : file.isFile() || IsImageUrl(image.toStdString());
    // Replaces the default image set earlier, which otherwise stays. The change of text also looks
    // up the SHA-256 for the restored file.
    if (!image.isEmpty() && usable) fileBox_->setText(image);

    // From now on every choice of the user is kept as it is made, by a
    // click or any other toggle (assistive technology's included); the
    // defaults an action brings back after a run are not choices.
    auto save = [this] {
        if (!applyingAction_) SaveChoices();
    };
    for (QRadioButton* radio : {write_, create_, zero_, reformat_}) {
        connect(radio, &QRadioButton::clicked, this, save);
        connect(radio, &QRadioButton::toggled, this, [save](bool checked) {
            // Only the button gaining the mark saves; the one losing it in the same switch would
            // just save a second time.
            if (checked) save();
        });
    }
    for (QCheckBox* box : {verify_, extend_, bootOnly_, blockMap_, capacity_, signedMaps_, plainImage_})
        connect(box, &QCheckBox::toggled, this, save);
    connect(fileBox_, &QLineEdit::textChanged, this, save);
}

// Runs on each change of the image path. A value filled in here is replaced, or cleared when the
// new image has none, while one the user typed stays. Once the user empties the box, the next
// change of path may fill it again.
void MainWindow::FillPublishedSha256() {
    // A file's SHA256SUMS is read here; an address's is fetched by the
    // write's set-up, which says what it found.
    const std::string image = fileBox_->text().toStdString();
    const std::string published = IsImageUrl(image) || image.empty() ? std::string() : PublishedSha256ForFile(image);
    if (!sha256Box_->text().trimmed().isEmpty() && !sha256Published_) return;  // the user's own
    sha256Box_->setText(QString::fromStdString(published));
    // setText does not emit textEdited, so filling the box does not trip the handler that clears
    // this flag.
    sha256Published_ = !published.empty();
}

void MainWindow::SaveChoices() {
    // choices_ exists only after RestoreChoices has run, so a window without keepChoices writes
    // nothing.
    if (!choices_) return;
    QSettings& kept = *choices_;
    kept.setValue("action", static_cast<int>(currentAction.load()));
    for (auto [key, box] : KeptOptions()) kept.setValue(key, box->isChecked());
    kept.setValue("image", fileBox_->text());
    // Written out at once, so that a later crash does not lose the choice.
    kept.sync();
}

MainWindow::~MainWindow() {
    // The helper sees its socket close and ends; the monitor of a run in
    // this process is waited for.
    drives_.reset();
    LogWrite(LogNormal, "Exiting...");
    // The pane is a child widget, destroyed only after this body, so the log must let go of it
    // here.
    DetachLogPane();
}

void MainWindow::InitMainWindow() {
    // First, so that the log lines of the start-up reach the pane too.
    AttachLogPane(logPane_);

    titleFont_ = QApplication::font();
    titleFont_.setPointSizeF(titleFont_.pointSizeF() * 1.5);
    titleFont_.setBold(true);
    headingFont_ = QApplication::font();
    headingFont_.setPointSizeF(headingFont_.pointSizeF() * 1.1);
    headingFont_.setBold(true);
    headingFont_.setItalic(true);

    title_->setText("Create and write an image of a USB drive");
    title_->setFont(titleFont_);
    for (QWidget* heading : {static_cast<QWidget*>(step1_), static_cast<QWidget*>(step2_),
                             static_cast<QWidget*>(step3_), static_cast<QWidget*>(step4_),
                             static_cast<QWidget*>(logGroup_), static_cast<QWidget*>(run_)})
        heading->setFont(headingFont_);

    InstallToolTips(*this);
    setAttribute(Qt::WA_AlwaysShowToolTips);  // also while another window is active

    setAcceptDrops(true);
    fileBox_->installEventFilter(this);
    // Connected before any image path is set, so that the default and the restored image get their
    // SHA-256 looked up as well.
    connect(fileBox_, &QLineEdit::textChanged, this, [this] { FillPublishedSha256(); });
    // textEdited comes only from the user's typing, which makes the value the user's own.
    connect(sha256Box_, &QLineEdit::textEdited, this, [this] { sha256Published_ = false; });

    tree_->setItemDelegate(new DriveTreeDelegate(tree_));
    tree_->setIconSize(QSize(16, 16));

    LogWrite(LogWindow, "Program: %s v%d.%d.%d\n", ProgramName, ProgramVersion.major, ProgramVersion.minor,
             ProgramVersion.build);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    LogWrite(LogWindow, "Date & Time: %s %s\n", date, time);
    LogWrite(LogWindow, "Application Path: %s\n", ProgramCommandLine().c_str());

    // The service takes a reference to these events, so they are made first; as members they are
    // also declared first and so destroyed later.
    driveEvents_ = std::make_unique<DriveEvents>(*this);
    drives_ = MakeDriveService(settings_.drives, *driveEvents_, this);
    hotplug_ = new DriveHotplug(this, *this);  // the tree follows drives plugged and pulled
    drives_->List(ListFor::Fill);
    UpdateDriveCount();

    // Must precede RestoreChoices, which looks at whether the button is enabled.
    if (!FormatTools()) reformat_->setEnabled(false);

    write_->setChecked(true);
    // Checking a button from code emits no clicked signal, so the action is applied explicitly.
    SelectAction(ActionType::Write);

    SetDefaultImageFile();
    if (settings_.keepChoices) RestoreChoices();

    FitFirstSize();
    LogWrite(LogNormal, "Ready...");
}

bool MainWindow::FormatTools() const { return FormatToolsPresent(settings_.toolSearchPath); }

void MainWindow::SelectAction(ActionType action) {
    // The action's own settings below are no choices of the user.
    const bool outer = !applyingAction_;
    applyingAction_ = true;
    ApplyAction(action);
    if (outer) applyingAction_ = false;
}

void MainWindow::ApplyAction(ActionType action) {
    // Set before the boxes change, since their toggled handlers run at once and may read it.
    currentAction = action;
    const ActionRow& row = ActionTable(action);
    // The window also writes the compressed kinds of image: its heading names them.
    step3_->setTitle(action == ActionType::Write ? QString(WriteStep3Text) : QString(row.step3Text));
    step4_->setTitle(row.step4Text);
    run_->setText(row.actionName);

    verify_->setEnabled(row.verifyEnabled);
    bootOnly_->setEnabled(row.bootOnlyEnabled);
    extend_->setEnabled(row.extendEnabled);
    blockMap_->setEnabled(row.blockMapEnabled);
    capacity_->setEnabled(row.capacityEnabled);

    // Overwrites whatever the user had ticked. This also happens after a run, when EnableControls
    // selects the same action again.
    verify_->setChecked(row.verifyChecked);
    bootOnly_->setChecked(row.bootOnlyChecked);
    extend_->setChecked(row.extendChecked);
    blockMap_->setChecked(row.blockMapChecked);
    capacity_->setChecked(row.capacityChecked);
    // Off by default: a write takes unsigned maps, a create writes a header.
    signedMaps_->setEnabled(action == ActionType::Write);
    signedMaps_->setChecked(false);
    plainImage_->setEnabled(action == ActionType::Create);
    plainImage_->setChecked(false);

    bool needsFile = action == ActionType::Write || action == ActionType::Create;
    fileBox_->setEnabled(needsFile);
    browse_->setEnabled(needsFile);
    sha256Box_->setEnabled(action == ActionType::Write);
}

void MainWindow::EnableControls(bool enable) {
    for (QWidget* control : {static_cast<QWidget*>(selectAll_), static_cast<QWidget*>(selectNone_),
                             static_cast<QWidget*>(refresh_), static_cast<QWidget*>(write_),
                             static_cast<QWidget*>(create_), static_cast<QWidget*>(zero_)})
        control->setEnabled(enable);
    // Looks for the tools each time, so tools installed or removed since the start are noticed at
    // the end of a run.
    reformat_->setEnabled(enable && FormatTools());

    if (enable) {
        // Enables just the options this action allows, and also puts the action's name back on the
        // Run button, which neither list here touches.
        SelectAction(currentAction);
    } else {
        for (QWidget* control : {static_cast<QWidget*>(verify_), static_cast<QWidget*>(extend_),
                                 static_cast<QWidget*>(bootOnly_), static_cast<QWidget*>(blockMap_),
                                 static_cast<QWidget*>(capacity_), static_cast<QWidget*>(signedMaps_),
                                 static_cast<QWidget*>(plainImage_), static_cast<QWidget*>(browse_),
                                 static_cast<QWidget*>(fileBox_), static_cast<QWidget*>(sha256Box_)})
            control->setEnabled(false);
    }
    // RequestExit and ControlsOff read this state to tell whether a run is active, so it must not
    // be changed for other reasons.
    exit_->setEnabled(enable);
}

int MainWindow::CompletionDialog(const CompletionBanner& banner, const QString& count, double seconds) {
    return tarnwick::CompletionDialog(banner, this, count, seconds);
}

void MainWindow::NotifyRunEnd(const QString& text, const QString& count, double seconds) {
    // A run of exactly 60 seconds gives no notification.
    if (seconds <= 60 || isActiveWindow() || !QSystemTrayIcon::isSystemTrayAvailable() ||
        !QSystemTrayIcon::supportsMessages())
        return;
    if (!tray_) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        tray_->setToolTip("Tarnwick");
        tray_->show();
    }
    // The icon is chosen by comparing texts, so a caller must pass the failed banner's text
    // unchanged to get the warning.
    tray_->showMessage(QString("Tarnwick - ") + text, count,
                       text == FailedBanner().text ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}

void MainWindow::SetRunButtonText(const QString& text) { run_->setText(text); }

void MainWindow::SetAllDriveChecks(bool check) { tarnwick::SetAllDriveChecks(Table(), check); }

void MainWindow::UpdateDriveCount() {
    drivesSelected_->setText(QString("Drives Selected: %1").arg(CountCheckedDrives(*tree_)));
}

void MainWindow::OnTreeDoubleClick() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item->parent()) return;  // partition and status lines have no check box
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void MainWindow::SetDefaultImageFile() {
    // The placeholder is the box's hint, never its text: what the user types
    // is the whole path.
    fileBox_->setPlaceholderText(ImagePlaceholder);
    std::string image = ImageBesideProgram(programFolder);
    // A result equal to the placeholder leaves the box empty, so the hint shows and is not taken
    // for a path.
    fileBox_->setText(image == ImagePlaceholder ? QString() : QString::fromStdString(image));
}

void MainWindow::RequestExit() {
    if (exit_->isEnabled()) {
        // Calls the base directly: accept and reject are overridden to come back here, so either
        // would recurse without end.
        QDialog::done(0);
        return;
    }
    const char* text = "Warning: Imaging in progress.\nPlease \"Abort\" imaging before exiting.";
    LogText(LogNormal, text);
    QMessageBox::warning(this, "Tarnwick - Exit Warning", text);
}

void MainWindow::accept() { RequestExit(); }

// QDialog sends both Esc and the close box here; as the dialog stays visible during a run, the
// close is refused.
void MainWindow::reject() { RequestExit(); }

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // A focused push button takes Enter itself; anywhere else Enter is the
    // window's OK command, which closes it like Exit.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        RequestExit();
        // Returns without the base class, which would click the dialog's default button on Enter.
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace tarnwick

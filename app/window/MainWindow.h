// The main window: the drive tree (step 1), the action and its options
// (step 2), the image file (step 3), the Run button and the overall progress
// (step 4), and the log pane. Every control's objectName is its id.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include "app/run/CompletionDialog.h"
#include "app/service/DriveService.h"
#include "app/run/RunPanel.h"
#include "app/window/StartUp.h"
#include "common/ProcessState.h"
#include "drives/DriveTable.h"

namespace tarnwick {

class DriveHotplug;

struct MainWindowSettings {
    // Where the format tools are looked for (the Reformat action needs them).
    std::string toolSearchPath = DefaultToolSearchPath();
    DriveTable* table = &driveTable;
    // Whether the window starts with the action, options and image file the
    // user last chose, and keeps each new choice (QSettings "Holmvale" /
    // "Tarnwick"). The program's window does; a window of a test only when
    // the test is about it.
    bool keepChoices = false;
    // Where the window reaches the drives: itself, unless the start-up
    // found it runs as a user.
    DriveAccess drives;
};

// The window's first size on a screen whose free area (without panels) is
// available: 1000 x 700 where that fits, else at most the free area, never
// below least (the window's own minimum).
QSize FirstWindowSize(const QSize& available, const QSize& least);

class MainWindow : public QDialog, public RunPanel {
    Q_OBJECT
public:
    explicit MainWindow(MainWindowSettings settings = {});
    ~MainWindow() override;

    void SelectAction(ActionType action);
    // Off around a run, on again at its end (the action's defaults return).
    void EnableControls(bool enable) override;
    // Modal banner over the window (UI thread); 0 when closed.
    // count: how the run's drives ended, under the banner.
    // seconds: the run's time, told under the count (none below 0).
    int CompletionDialog(const CompletionBanner& banner, const QString& count = {}, double seconds = -1) override;
    // A desktop notification of a run's end (banner text and count) when the
    // run took longer than a minute and the window is not the active one,
    // where the desktop shows such messages; nothing otherwise.
    void NotifyRunEnd(const QString& text, const QString& count, double seconds) override;
    void SetRunButtonText(const QString& text);
    void SetAllDriveChecks(bool check);
    // Asks, then rediscovers the drives; the drives still the same keep
    // their check marks.
    void RefreshDrives();
    // Closes the window unless a run is active (the Exit button disabled).
    void RequestExit();
    void BrowseForImageFile();
    void ShowHelp();
    void SetDefaultImageFile();
    // Recounts the checked drives into "Drives Selected: %u".
    void UpdateDriveCount() override;

    // What run control and the progress monitor read and change.
    QString ImagePath() const { return fileBox_->text(); }
    QLineEdit& FileBox() { return *fileBox_; }
    // The "SHA-256" box, as entered (trimmed).
    QString Sha256() const { return sha256Box_->text().trimmed(); }
    QTreeWidget& Tree() override { return *tree_; }
    QProgressBar& ProgressBar() override { return *progressBar_; }
    QCheckBox& VerifyOption() { return *verify_; }
    QCheckBox& ExtendOption() { return *extend_; }
    QCheckBox& BootOnlyOption() { return *bootOnly_; }
    QCheckBox& BlockMapOption() { return *blockMap_; }
    QCheckBox& CapacityOption() { return *capacity_; }
    QCheckBox& SignedMapsOption() { return *signedMaps_; }
    QCheckBox& PlainImageOption() { return *plainImage_; }
    QCheckBox& UfdVerificationOption() { return *ufdVerification_; }
    QPlainTextEdit& LogPane() { return *logPane_; }
    DriveTable& Table() override { return *settings_.table; }
    bool FormatTools() const;
    // The window's way to the drives, made with the window.
    DriveService& Drives() override { return *drives_; }
    bool ControlsOff() const override { return !exit_->isEnabled(); }
    QWidget& Widget() override { return *this; }

public slots:
    void accept() override;  // Enter with no button to press
    void reject() override;  // Esc, the close box

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A local file dropped anywhere on the window becomes the image of step 3.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void ConnectCommands();
    void InitMainWindow();
    // What SelectAction sets: the texts, and the options enabled and checked.
    void ApplyAction(ActionType action);
    // Sized for the screen it opens on, once its fonts are set.
    void FitFirstSize();
    void OnTreeDoubleClick();
    // The user's last choices (keepChoices).
    void RestoreChoices();
    void SaveChoices();
    // The SHA-256 a SHA256SUMS beside the image file gives, in its box
    // (never over one the user typed).
    void FillPublishedSha256();
    std::vector<std::pair<QString, QCheckBox*>> KeptOptions() const;
    bool AcceptsDrop(const QMimeData* data) const;
    void TakeDroppedImage(const QString& path);

    MainWindowSettings settings_;
    // What the drive service tells, turned into the window's changes.
    class DriveEvents;
    std::unique_ptr<DriveEvents> driveEvents_;
    std::unique_ptr<DriveService> drives_;
    DriveHotplug* hotplug_ = nullptr;  // a child of the window
    QFont titleFont_;
    QFont headingFont_;

    QLabel* title_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* exit_ = nullptr;
    QPushButton* help_ = nullptr;
    QPushButton* about_ = nullptr;
    QLabel* step1_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QPushButton* selectNone_ = nullptr;
    QLabel* drivesSelected_ = nullptr;
    QGroupBox* step2_ = nullptr;
    QGroupBox* options_ = nullptr;
    QGroupBox* logGroup_ = nullptr;
    QRadioButton* write_ = nullptr;
    QRadioButton* create_ = nullptr;
    QRadioButton* zero_ = nullptr;
    QRadioButton* reformat_ = nullptr;
    QCheckBox* verify_ = nullptr;
    QCheckBox* extend_ = nullptr;
    QCheckBox* bootOnly_ = nullptr;
    QCheckBox* ufdVerification_ = nullptr;
    QCheckBox* blockMap_ = nullptr;
    QCheckBox* capacity_ = nullptr;
    QCheckBox* signedMaps_ = nullptr;  // Write only
    QCheckBox* plainImage_ = nullptr;  // Create only
    QGroupBox* step3_ = nullptr;
    QLineEdit* fileBox_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLineEdit* sha256Box_ = nullptr;
    bool sha256Published_ = false;  // the SHA-256 box holds what SHA256SUMS gave
    QGroupBox* step4_ = nullptr;
    QPushButton* run_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPlainTextEdit* logPane_ = nullptr;
    std::unique_ptr<QSettings> choices_;
    bool applyingAction_ = false;  // within SelectAction
    QSystemTrayIcon* tray_ = nullptr;  // made for the first notification
};

}  // namespace tarnwick

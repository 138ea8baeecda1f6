// The controls of the main window and where they sit: the four steps from
// top to bottom, then the log.
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QVBoxLayout>

#include "app/run/ControlIds.h"
#include "app/window/MainWindow.h"
#include "common/ActionTable.h"

namespace tarnwick {

namespace {

// A font that a group box's heading font does not reach: every attribute set.
QFont BodyFont() {
    QFont font = QApplication::font();
    font.setFamilies(font.families());
    font.setPointSizeF(font.pointSizeF());
    font.setBold(false);
    font.setItalic(false);
    return font;
}

template <typename Widget, typename... Args>
Widget* Make(int id, QWidget* parent, Args&&... args) {
    auto* widget = new Widget(std::forward<Args>(args)..., parent);
    if (id != 0) widget->setObjectName(IdName(id));
    widget->setFont(BodyFont());
    return widget;
}

}  // namespace

void MainWindow::BuildControls() {
    // Top row: refresh on the left, the title, help, about and exit on the right.
    refresh_ = Make<QPushButton>(IdRefreshDrives, this, "&Refresh Drives");
    title_ = Make<QLabel>(IdTitle, this);
    title_->setAlignment(Qt::AlignCenter);
    help_ = Make<QPushButton>(IdHelp, this, "&Help");
    about_ = Make<QPushButton>(IdAbout, this, "Abou&t");
    exit_ = Make<QPushButton>(IdExit, this, "E&xit");
    auto* top = new QHBoxLayout;
    top->addWidget(refresh_);
    top->addWidget(title_, 1);
    top->addWidget(help_);
    top->addWidget(about_);
    top->addWidget(exit_);

    // Step 1: the drive tree.
    step1_ = Make<QLabel>(IdStep1Heading, this, "Step 1: Select the USB drive(s) to work on");
    tree_ = Make<QTreeWidget>(IdDriveTree, this);
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    // What assistive technology names the tree and its one column.
    tree_->setAccessibleName("USB drives");
    tree_->setHeaderLabels({"USB drive"});
    tree_->setDragEnabled(false);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setExpandsOnDoubleClick(false);
    tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree_->header()->setStretchLastSection(false);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The tree and the log take the room the steps leave (a small laptop
    // screen of 1024 x 600 included); each keeps a few lines at the least.
    tree_->setMinimumHeight(90);
    selectAll_ = Make<QPushButton>(IdSelectAll, this, "Select &All");
    selectNone_ = Make<QPushButton>(IdSelectNone, this, "Select &None");
    drivesSelected_ = Make<QLabel>(IdDrivesSelected, this, "Drives Selected: 0");
    auto* selection = new QHBoxLayout;
    selection->addWidget(selectAll_);
    selection->addWidget(selectNone_);
    selection->addStretch(1);
    selection->addWidget(drivesSelected_);

    // Step 2: the action and its options.
    step2_ = Make<QGroupBox>(IdStep2Group, this,
                             "Step 2: Select the action to be performed on the selected USB drive(s)");
    write_ = Make<QRadioButton>(IdWriteAction, step2_, "Write image to USB drive");
    create_ = Make<QRadioButton>(IdCreateAction, step2_, "Create image from USB drive");
    zero_ = Make<QRadioButton>(IdZeroAction, step2_, "Zero USB drive");
    reformat_ = Make<QRadioButton>(IdReformatAction, step2_, "Reformat USB drive (needs the NTFS tools)");
    // Two by two: reading across, Write and Create, then Zero and Reformat.
    auto* actions = new QGridLayout(step2_);
    actions->addWidget(write_, 0, 0);
    actions->addWidget(create_, 0, 1);
    actions->addWidget(zero_, 1, 0);
    actions->addWidget(reformat_, 1, 1);
    actions->setRowStretch(2, 1);

    options_ = Make<QGroupBox>(0, this, "Available Options");
    verify_ = Make<QCheckBox>(IdVerifyOption, options_, "Post Image Verification");
    blockMap_ = Make<QCheckBox>(IdBlockMapOption, options_, "Use block map when found");
    capacity_ = Make<QCheckBox>(IdCapacityOption, options_, "Check real capacity first");
    signedMaps_ = Make<QCheckBox>(IdSignedMapsOption, options_, "Only signed block maps");
    plainImage_ = Make<QCheckBox>(IdPlainImageOption, options_, "Plain image (no header)");
    extend_ = Make<QCheckBox>(IdExtendOption, options_, "Extend Partition (NTFS Only)");
    bootOnly_ = Make<QCheckBox>(IdBootOnlyOption, options_, "Boot Sector(s) Only");
    bootOnly_->setEnabled(false);
    ufdVerification_ = Make<QCheckBox>(IdUfdVerification, options_, "Holmvale UFD Verification");
    ufdVerification_->setEnabled(false);
    ufdVerification_->setVisible(false);
    // Two columns: the options take no more height than the actions beside them.
    auto* optionList = new QGridLayout(options_);
    optionList->addWidget(verify_, 0, 0);
    optionList->addWidget(blockMap_, 1, 0);
    optionList->addWidget(capacity_, 2, 0);
    optionList->addWidget(extend_, 0, 1);
    optionList->addWidget(bootOnly_, 1, 1);
    optionList->addWidget(plainImage_, 2, 1);
    optionList->addWidget(signedMaps_, 3, 0);
    optionList->addWidget(ufdVerification_, 3, 1);
    optionList->setRowStretch(4, 1);
    auto* step2Row = new QHBoxLayout;
    step2Row->addWidget(step2_, 2);
    step2Row->addWidget(options_, 1);

    // Step 3: the image file.
    step3_ = Make<QGroupBox>(IdStep3Group, this, QString());
    fileBox_ = Make<QLineEdit>(IdFileBox, step3_);
    browse_ = Make<QPushButton>(IdBrowse, step3_, "&Browse");
    // The image's published SHA-256, checked as it is written (optional).
    auto* sha256Label = Make<QLabel>(0, step3_, "SHA-256");
    sha256Box_ = Make<QLineEdit>(IdSha256Box, step3_);
    sha256Box_->setMaxLength(64);
    sha256Box_->setPlaceholderText("optional");
    sha256Label->setBuddy(sha256Box_);
    auto* fileRow = new QHBoxLayout(step3_);
    fileRow->addWidget(fileBox_, 3);
    fileRow->addWidget(browse_);
    fileRow->addSpacing(8);
    fileRow->addWidget(sha256Label);
    fileRow->addWidget(sha256Box_, 1);

    // Step 4: run, and the overall progress.
    step4_ = Make<QGroupBox>(IdStep4Group, this, QString());
    run_ = Make<QPushButton>(IdRun, step4_, QString());
    run_->setMinimumWidth(100);
    auto* progressLabel = Make<QLabel>(0, step4_, "Overall progress");
    progressBar_ = Make<QProgressBar>(IdProgressBar, step4_);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    progressBar_->setAccessibleName("Overall progress");  // not the heading of its group
    auto* runRow = new QHBoxLayout(step4_);
    runRow->addWidget(run_);
    runRow->addSpacing(8);
    runRow->addWidget(progressLabel);
    runRow->addWidget(progressBar_, 1);

    // The log.
    logGroup_ = Make<QGroupBox>(IdLogGroup, this, "Log output:");
    logPane_ = Make<QPlainTextEdit>(IdLogPane, logGroup_);
    logPane_->setReadOnly(true);
    logPane_->setUndoRedoEnabled(false);
    logPane_->setLineWrapMode(QPlainTextEdit::NoWrap);
    logPane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logPane_->setMinimumHeight(72);
    auto* logLayout = new QVBoxLayout(logGroup_);
    logLayout->addWidget(logPane_);

    // Tight margins inside the group boxes: their headings already part them.
    for (QLayout* inner : {static_cast<QLayout*>(actions), static_cast<QLayout*>(optionList),
                           static_cast<QLayout*>(fileRow), static_cast<QLayout*>(runRow),
                           static_cast<QLayout*>(logLayout)}) {
        inner->setContentsMargins(8, 4, 8, 4);
        inner->setSpacing(4);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(5);
    layout->addLayout(top);
    layout->addSpacing(4);
    layout->addWidget(step1_);
    layout->addWidget(tree_, 3);
    layout->addLayout(selection);
    layout->addLayout(step2Row);
    layout->addWidget(step3_);
    layout->addWidget(step4_);
    layout->addWidget(logGroup_, 2);

    setWindowTitle("Tarnwick");
}

QSize FirstWindowSize(const QSize& available, const QSize& least) {
    // 1000 x 700 fits a 1366 x 768 laptop screen, title bar and panel
    // included; a smaller screen gets what it has, the title bar left room.
    constexpr int TitleBarRoom = 40;
    QSize wanted(1000, 700);
    wanted = wanted.boundedTo(QSize(available.width(), available.height() - TitleBarRoom));
    return wanted.expandedTo(least);
}

void MainWindow::FitFirstSize() {
    const QScreen* where = screen();
    const QSize available = where ? where->availableGeometry().size() : QSize(1000, 700 + 40);
    resize(FirstWindowSize(available, minimumSizeHint()));
}

}  // namespace tarnwick

/*
 * Builds the modal question box and turns the button pressed, together with the check box, into
 * one ConfirmResult. The button handlers end the dialog through done(), and exec() hands that
 * number to the caller of ConfirmDriveDialog.
 */
#include "app/ConfirmDriveDialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ControlIds.h"

namespace tarnwick {

namespace {
enum : int { IdDontPrompt = 1025, IdYes = 1026, IdNo = 1027, IdCancel = 2, IdQuestion = 1028 };
}

ConfirmDriveWindow::ConfirmDriveWindow(const QString& question, QWidget* owner) : QDialog(owner) {
    setWindowTitle("Tarnwick - Confirmation / Verification");
    setObjectName("109");
    auto* text = new QLabel(question, this);
    text->setObjectName(IdName(IdQuestion));
    text->setWordWrap(true);
    // Characters such as < in the question are shown as they are, not taken for markup.
    text->setTextFormat(Qt::PlainText);
    text->setMinimumWidth(560);
    dontPrompt_ = new QCheckBox("Don't prompt again (do the same for all remaining selected drives).", this);
    dontPrompt_->setObjectName(IdName(IdDontPrompt));
    auto* yes = new QPushButton("Yes", this);
    yes->setObjectName(IdName(IdYes));
    auto* no = new QPushButton("No", this);
    no->setObjectName(IdName(IdNo));
    // Enter pressed without reading answers No, the choice that does not agree to the drive.
    no->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName(IdName(IdCancel));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(yes);
    buttons->addWidget(no);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text, 1);
    layout->addWidget(dontPrompt_);
    layout->addLayout(buttons);

    // The box is read at the moment of the click: Yes gives 2 when it is ticked and 1 when it is
    // not, No gives -2 or -1.
    connect(yes, &QPushButton::clicked, this,
            [this] { done(dontPrompt_->isChecked() ? ConfirmYesAll : ConfirmYes); });
    connect(no, &QPushButton::clicked, this, [this] { done(dontPrompt_->isChecked() ? ConfirmNoAll : ConfirmNo); });
    // Cancel takes the same way out as Esc, so a ticked box makes no difference to it.
    connect(cancel, &QPushButton::clicked, this, &ConfirmDriveWindow::reject);
    no->setFocus();
}

void ConfirmDriveWindow::reject() { done(ConfirmCancel); }

int ConfirmDriveDialog(const QString& question, QWidget* owner) {
    ConfirmDriveWindow dialog(question, owner);
    return dialog.exec();
}

}  // namespace tarnwick

// The question asked about each drive before a run.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;

namespace tarnwick {

// Results: 1 Yes, 2 Yes for all remaining drives, -1 No, -2 No for all
// remaining drives, 0 Cancel (also Esc and the close box), which stops the run.
enum ConfirmResult : int { ConfirmCancel = 0, ConfirmYes = 1, ConfirmYesAll = 2, ConfirmNo = -1, ConfirmNoAll = -2 };

class ConfirmDriveWindow : public QDialog {
    Q_OBJECT
public:
    ConfirmDriveWindow(const QString& question, QWidget* owner);
    // Esc and the close box: Cancel, whatever number Qt gives a rejection.
    void reject() override;

private:
    QCheckBox* dontPrompt_;
};

// Modal over owner; one of the results above.
int ConfirmDriveDialog(const QString& question, QWidget* owner);

}  // namespace tarnwick

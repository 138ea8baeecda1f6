/*
 * Opens the run's modal boxes, all through ShowBox, which blocks until the user answers. Refuse
 * and Notice also write their text to the log, while ShowError and the question only show it.
 */
#include "app/run/RunBoxes.h"

#include <QString>

#include "log/Log.h"

namespace tarnwick {

QMessageBox::StandardButton ShowBox(QWidget* window, const char* caption, const std::string& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
    QMessageBox box(QMessageBox::Warning, caption, QString::fromStdString(text), buttons, window);
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // Set only when there is a No button to stand for Esc; a box with OK alone is left to Qt.
    if (buttons.testFlag(QMessageBox::No)) box.setEscapeButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void Refuse(QWidget* window, const char* caption, const std::string& text) {
    // Logged first, so the line is there while the box still waits.
    LogText(LogNormal, text);
    ShowBox(window, caption, text);
}

void Notice(QWidget* window, const std::string& text) { Refuse(window, "Tarnwick - Notification", text); }

void ShowError(QWidget* window, const std::string& text) { ShowBox(window, "Tarnwick - Error", text); }

bool AskAboutSmallDrive(QWidget* window, const std::string& text) {
    return ShowBox(window, "Tarnwick - Notification", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

}  // namespace tarnwick

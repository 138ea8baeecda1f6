// The boxes of a run over the window, their texts shown as they stand: a
// path in one (a file named "<b>...") is never taken for markup, and a
// question left by Esc or its close box is answered No.
#pragma once

#include <string>

#include <QMessageBox>

class QWidget;

namespace tarnwick {

QMessageBox::StandardButton ShowBox(QWidget* window, const char* caption, const std::string& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
// A refusal: logged at level 1 and shown.
void Refuse(QWidget* window, const char* caption, const std::string& text);

// A notice (logged at level 1), an error, and the set-up's question about
// a drive smaller than the image (Yes or No, No the default).
void Notice(QWidget* window, const std::string& text);
void ShowError(QWidget* window, const std::string& text);
bool AskAboutSmallDrive(QWidget* window, const std::string& text);

}  // namespace tarnwick

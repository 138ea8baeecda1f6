// "Holmvale Tarnwick - About": the program's name, version and maker.
#pragma once

#include <QString>
#include <QWidget>

namespace tarnwick {

// The text of the About box.
QString AboutText();

// Modal over owner; OK, Esc and the close box end it.
void AboutDialog(QWidget* owner);

}  // namespace tarnwick

// The "Pro Tip!" tooltips of the actions and options.
#pragma once

#include <QString>
#include <QWidget>

namespace tarnwick {

// The tip of the control with this id; empty for a control without one.
QString ToolTipText(int id);

// Gives each of the controls with a tip (found by id under window) its tip:
// the title "Pro Tip!" over the text, wrapped at about 250 pixels, kept up
// for 32767 ms. Assistive technology gets the tip's plain text as the
// control's description.
void InstallToolTips(QWidget& window);

}  // namespace tarnwick

// The log pane: every log line of any thread appended to the main window's
// read-only text box, on the UI thread.
#pragma once

#include <QPlainTextEdit>

namespace tarnwick {

// From now on the log hands every pane line to this box. The line is posted
// to the UI thread and the log's caller never waits for the window.
void AttachLogPane(QPlainTextEdit* pane);
// The pane gets no more lines (before the box is destroyed).
void DetachLogPane();

}  // namespace tarnwick

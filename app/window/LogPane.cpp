#include "app/window/LogPane.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>

#include "log/Log.h"

namespace tarnwick {

namespace {

void Append(QPlainTextEdit* pane, const QString& line) {
    pane->appendPlainText(line);
    // Keep the newest line in view at the bottom of the pane, from its
    // start: the times at the left stay in view after a long line.
    pane->moveCursor(QTextCursor::End);
    pane->moveCursor(QTextCursor::StartOfBlock);
    pane->ensureCursorVisible();
    pane->horizontalScrollBar()->setValue(pane->horizontalScrollBar()->minimum());
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

}  // namespace

void AttachLogPane(QPlainTextEdit* pane) {
    // The sink runs under the log lock, from any thread: it only posts the
    // line. A post to a box that has been destroyed in the meantime is
    // dropped by Qt; DetachLogPane runs under the same lock before that.
    SetLogPane([pane](const std::string& line) {
        QString text = QString::fromStdString(line);
        QMetaObject::invokeMethod(pane, [pane, text] { Append(pane, text); }, Qt::QueuedConnection);
    });
}

void DetachLogPane() { SetLogPane({}); }

}  // namespace tarnwick

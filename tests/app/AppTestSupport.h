// Helpers of the window tests: finding controls by id, answering modal
// dialogs, and a small drive table.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include "app/run/ControlIds.h"
#include "drives/DriveTable.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tarnwick::test {

template <typename T>
T* Find(QWidget& window, int id) {
    return window.findChild<T*>(IdName(id));
}

// Once a modal widget of type T is shown (within 10 s), runs act on it from
// the event loop. Call before the code that opens the dialog.
template <typename T>
void OnNextModal(std::function<void(T&)> act) {
    auto* timer = new QTimer;
    auto waited = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, act, waited] {
        auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!modal && (*waited += 20) < 10000) return;
        timer->stop();
        timer->deleteLater();
        if (modal) act(*modal);
    });
    timer->start(20);
}

// Answers the next message box with button; its caption and text land in
// the given strings.
void AnswerNextBox(QMessageBox::StandardButton button, QString* caption = nullptr, QString* text = nullptr);

// Three drives in slots 0, 1 and 3 (slot 2 empty): the first with a mounted
// NTFS partition and an unmounted one, the others with one partition each.
void FillThreeDrives(DriveTable& table);

// Writes a file (executable when asked).
void WriteFile(const std::string& path, const std::string& content, bool executable = false);

}  // namespace tarnwick::test

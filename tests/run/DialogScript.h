// Answers the modal dialogs of a run in order: each step acts on the next
// modal widget that opens, and every dialog seen is recorded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

namespace tarnwick::test {

struct SeenDialog {
    std::string title;
    std::string text;
};

class DialogScript {
public:
    using Step = std::function<void(QWidget&)>;

    explicit DialogScript(std::vector<Step> steps) : state_(std::make_shared<State>()) {
        state_->steps = std::move(steps);
        auto* timer = new QTimer;
        state_->timer = timer;
        QObject::connect(timer, &QTimer::timeout, [state = state_] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == state->last.data()) return;
            state->last = modal;
            SeenDialog seen{modal->windowTitle().toStdString(), TextOf(*modal)};
            state->seen.push_back(seen);
            if (state->next < state->steps.size()) state->steps[state->next++](*modal);
        });
        timer->start(15);
    }
    ~DialogScript() {
        state_->timer->stop();
        state_->timer->deleteLater();
    }
    const std::vector<SeenDialog>& Seen() const { return state_->seen; }
    size_t StepsTaken() const { return state_->next; }

    // Clicks the button with this text (QMessageBox buttons: "&Yes", "&No"...).
    static Step Click(const QString& buttonText, bool dontPrompt = false) {
        return [buttonText, dontPrompt](QWidget& dialog) {
            if (dontPrompt)
                if (auto* box = dialog.findChild<QCheckBox*>("1025")) box->setChecked(true);
            for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
                QString plain = button->text();
                plain.remove('&');
                if (plain == buttonText) {
                    QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
                    return;
                }
            }
        };
    }

    // Esc, to the widget with the focus (the dialog hears it when that one
    // does not take it), as a user leaves a question.
    static Step Escape() {
        return [](QWidget& dialog) {
            QWidget* focus = QApplication::focusWidget();
            if (!focus || focus->window() != &dialog) focus = &dialog;
            QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
            QCoreApplication::postEvent(focus, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
        };
    }
    // The close request a window manager sends when its close box is pressed.
    static Step CloseBox() {
        return [](QWidget& dialog) {
            QPointer<QWindow> window = dialog.windowHandle();
            QTimer::singleShot(0, &dialog, [window] {
                if (window) window->close();
            });
        };
    }

private:
    static std::string TextOf(QWidget& dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog)) return box->text().toStdString();
        if (auto* label = dialog.findChild<QLabel*>("1028")) return label->text().toStdString();
        return {};
    }
    struct State {
        std::vector<Step> steps;
        size_t next = 0;
        std::vector<SeenDialog> seen;
        QPointer<QWidget> last;
        QTimer* timer = nullptr;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::test

// The banner that ends every run: "Imaging Completed!" or "Imaging Failed!",
// swapping its two colour pairs once a second until the user presses OK.
#pragma once

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QString>

namespace tarnwick {

struct CompletionBanner {
    QString text;
    bool blink;
    QColor textColor;
    QColor backColor;
    QColor altTextColor;
    QColor altBackColor;
};

const CompletionBanner& CompletedBanner();
const CompletionBanner& FailedBanner();

// Counts the colour requests of every banner shown; never reset.
extern unsigned blinkCounter;

// The banner's text (id 1028): each time it is painted it takes the next
// value of blinkCounter; an even value draws the second pair when the banner
// blinks, every other value the first pair.
class BannerText : public QLabel {
    Q_OBJECT
public:
    BannerText(const CompletionBanner& banner, QWidget* parent);
    // The pair of the last painting.
    QColor CurrentTextColor() const { return currentText_; }
    QColor CurrentBackColor() const { return currentBack_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompletionBanner banner_;
    QColor currentText_;
    QColor currentBack_;
};

class CompletionDialogWindow : public QDialog {
    Q_OBJECT
public:
    CompletionDialogWindow(const CompletionBanner& banner, QWidget* owner);
    const BannerText& Text() const { return *text_; }

public slots:
    void reject() override;  // Esc and the close box do nothing

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    BannerText* text_;
    int timer_;
};

// Modal over owner; returns 0 when the user closed it with OK.
int CompletionDialog(const CompletionBanner& banner, QWidget* owner);

}  // namespace tarnwick

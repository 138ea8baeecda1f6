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

// How the drives of a run ended.
struct RunCount {
    int drives = 0;
    int done = 0;
    int failed = 0;
    int aborted = 0;
};

// "2 of 3 drives done, 1 failed" ("1 of 1 drive done", ", 1 aborted" for
// drives aborted or declined); empty for a run of no drive.
QString RunCountText(const RunCount& count);

// "Elapsed time: 1:23" ("1:02:03" from an hour on); empty below 0.
QString ElapsedText(double seconds);

// The banner's text (id 1028): each time it is painted it takes the next
// value of its count of paintings (from 0); an even value draws the second
// pair when the banner blinks, every other value the first pair.
class BannerText : public QLabel {
    Q_OBJECT
public:
    BannerText(const CompletionBanner& banner, QWidget* parent);
    // The pair of the last painting.
    QColor CurrentTextColor() const { return currentText_; }
    QColor CurrentBackColor() const { return currentBack_; }
    // How many times it has been painted.
    unsigned Paintings() const { return paintings_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CompletionBanner banner_;
    QColor currentText_;
    QColor currentBack_;
    unsigned paintings_ = 0;
};

class CompletionDialogWindow : public QDialog {
    Q_OBJECT
public:
    // count: the line under the banner (none when empty); seconds: the
    // run's time, on a line of its own below (none below 0).
    CompletionDialogWindow(const CompletionBanner& banner, QWidget* owner, const QString& count = {},
                           double seconds = -1);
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
int CompletionDialog(const CompletionBanner& banner, QWidget* owner, const QString& count = {},
                     double seconds = -1);

}  // namespace tarnwick

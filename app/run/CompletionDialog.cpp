/*
 * Shows the outcome of a run in a modal dialog with a blinking banner, the drive count and the
 * elapsed time. A one-second timer in the dialog asks the banner to repaint, and the banner swaps
 * its colours on each painting. RunCountText and ElapsedText return an empty string when there is
 * nothing to tell, and the dialog leaves out the line for an empty count or a negative time.
 */
#include "app/run/CompletionDialog.h"

#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "app/run/ControlIds.h"
#include "run/TimeLeft.h"

namespace tarnwick {

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// second colour pair is the first one swapped, which makes the blink an inversion.
const CompletionBanner& CompletedBanner() {
    static const CompletionBanner banner{"Imaging Completed!", true,          QColor(0, 204, 0),
                                         QColor(0, 0, 0),      QColor(0, 0, 0), QColor(0, 204, 0)};
    return banner;
}

const CompletionBanner& FailedBanner() {
    static const CompletionBanner banner{"Imaging Failed!",        true,
                                         QColor(204, 0, 0),        QColor(255, 255, 255),
                                         QColor(255, 255, 255),    QColor(204, 0, 0)};
    return banner;
}

BannerText::BannerText(const CompletionBanner& banner, QWidget* parent)
    : QLabel(banner.text, parent), banner_(banner), currentText_(banner.textColor), currentBack_(banner.backColor) {
    setObjectName(IdName(IdBannerText));
    setAlignment(Qt::AlignCenter);
    QFont big = font();
    big.setPixelSize(48);
    big.setBold(true);
    setFont(big);
}

void BannerText::paintEvent(QPaintEvent*) {
    // Counts paintings, not seconds, so a repaint for another reason, such as a resize, also flips
    // the colours. Painting 0 takes the alternate pair and painting 1 the normal one; without
    // blink it is the normal pair each time.
    unsigned taken = paintings_++;
    bool second = taken % 2 == 0 && banner_.blink;
    currentText_ = second ? banner_.altTextColor : banner_.textColor;
    currentBack_ = second ? banner_.altBackColor : banner_.backColor;
    QPainter painter(this);
    painter.fillRect(rect(), currentBack_);
    painter.setPen(currentText_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// With 4 drives, 3 done, 1 failed and none aborted the text is "3 of 4 drives done, 1 failed".
QString RunCountText(const RunCount& count) {
    if (count.drives <= 0) return {};
    QString text = QString("%1 of %2 %3 done").arg(count.done).arg(count.drives).arg(count.drives == 1 ? "drive" : "drives");
    if (count.failed > 0) text += QString(", %1 failed").arg(count.failed);
    if (count.aborted > 0) text += QString(", %1 aborted").arg(count.aborted);
    return text;
}

QString ElapsedText(double seconds) {
    // Negative means the time is not known, while 0 is a time and is shown.
    if (seconds < 0) return {};
    return QString("Elapsed time: ") + QString::fromStdString(DurationText(seconds));
}

CompletionDialogWindow::CompletionDialogWindow(const CompletionBanner& banner, QWidget* owner, const QString& count,
                                               double seconds)
    : QDialog(owner), text_(new BannerText(banner, this)) {
    setWindowTitle("Tarnwick - Imaging complete");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName(IdName(IdOk));
    ok->setDefault(true);
    ok->setMinimumHeight(32);
    // With reject() emptied below, this is the way out for the user. As the default button it also
    // answers Enter.
    connect(ok, &QPushButton::clicked, this, [this] { done(0); });
    auto* layout = new QVBoxLayout(this);
    // The stretch of 1 gives the banner the height the other lines don't need.
    layout->addWidget(text_, 1);
    if (!count.isEmpty()) {
        auto* countLine = new QLabel(count, this);
        countLine->setObjectName("runCount");
        countLine->setAlignment(Qt::AlignCenter);
        QFont larger = countLine->font();
        larger.setPointSizeF(larger.pointSizeF() * 1.3);
        larger.setBold(true);
        countLine->setFont(larger);
        layout->addWidget(countLine);
    }
    if (seconds >= 0) {
        auto* timeLine = new QLabel(ElapsedText(seconds), this);
        timeLine->setObjectName("runTime");
        timeLine->setAlignment(Qt::AlignCenter);
        layout->addWidget(timeLine);
    }
    layout->addWidget(ok);
    resize(620, 200);
    timer_ = startTimer(1000);
}

// Esc and the close box both arrive here, so neither can dismiss the outcome before OK is pressed.
void CompletionDialogWindow::reject() {}

void CompletionDialogWindow::timerEvent(QTimerEvent* event) {
    // update() only schedules a painting; the colour change itself happens in paintEvent.
    if (event->timerId() == timer_) text_->update();
}

int CompletionDialog(const CompletionBanner& banner, QWidget* owner, const QString& count, double seconds) {
    CompletionDialogWindow dialog(banner, owner, count, seconds);
    // Blocks until OK is pressed, which is what lets ShowCompletion hold the run open.
    dialog.exec();
    return 0;
}

}  // namespace tarnwick

/*
 * Paints the icons with QPainter calls instead of loading picture files. A drawing function works
 * in one fixed set of coordinates, and Render runs it once for each pixel size and gathers the
 * results in one QIcon. The accessors at the end keep their icons in function-local statics, so
 * the painting happens on the first call and later calls hand out copies of the same icon. Since
 * QPixmap needs a running GUI application, that first call must come after the QApplication is
 * made, on the UI thread.
 */
#include "app/tree/Icons.h"

#include <functional>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tarnwick {

namespace {

// Every picture is drawn on a 16 x 16 grid and rendered at each size.
using Drawing = std::function<void(QPainter&)>;

// Each size gets a new pixmap and painter, so pens, brushes and transforms left behind by one
// drawing never reach the next. The painter must end before addPixmap copies the pixmap, which may
// not be shared while it is painted on.
QIcon Render(const Drawing& draw) {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pen widths scale along with the shapes: at size 48 the factor is 3, so a 0.8 outline
        // becomes 2.4 pixels wide.
        painter.scale(size / 16.0, size / 16.0);
        draw(painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The red and amber lenses are dim in both states; only the green one changes, and lit adds a
// small pale highlight on it.
void DrawLamp(QPainter& p, bool lit) {
    p.setPen(QPen(QColor(30, 30, 30), 0.8));
    p.setBrush(QColor(60, 60, 60));
    p.drawRoundedRect(QRectF(4.5, 0.5, 7, 15), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 20, 20));
    p.drawEllipse(QRectF(6, 1.8, 4, 4));
    p.setBrush(QColor(100, 80, 10));
    p.drawEllipse(QRectF(6, 6, 4, 4));
    p.setBrush(lit ? QColor(40, 230, 60) : QColor(20, 70, 25));
    p.drawEllipse(QRectF(6, 10.2, 4, 4));
    if (lit) {
        p.setBrush(QColor(200, 255, 200));
        p.drawEllipse(QRectF(7, 11, 1.4, 1.4));
    }
}

void DrawUsbDrive(QPainter& p) {
    // The plug on the left, the body to the right.
    p.setPen(QPen(QColor(90, 90, 90), 0.8));
    p.setBrush(QColor(210, 210, 215));
    p.drawRect(QRectF(0.5, 5.5, 4.5, 5));
    p.setBrush(QColor(90, 90, 90));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(1.5, 6.8, 1.2, 1));
    p.drawRect(QRectF(1.5, 8.3, 1.2, 1));
    p.setPen(QPen(QColor(20, 50, 110), 0.8));
    p.setBrush(QColor(50, 110, 200));
    p.drawRoundedRect(QRectF(5, 3.5, 10.5, 9), 2, 2);
    p.setPen(Qt::NoPen);
    // Alpha 150 lets the blue of the body show through the label.
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawRoundedRect(QRectF(7, 5, 6, 2), 1, 1);
    p.setBrush(QColor(250, 200, 40));
    p.drawEllipse(QRectF(12, 9.2, 2, 2));
}

void DrawDiskInfo(QPainter& p) {
    p.setPen(QPen(QColor(80, 80, 80), 0.8));
    p.setBrush(QColor(190, 190, 195));
    p.drawRoundedRect(QRectF(0.5, 4.5, 12, 8), 1.5, 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 120, 125));
    p.drawRect(QRectF(2, 9.5, 6, 1.5));
    // The information sign over the lower right corner.
    p.setPen(QPen(QColor(20, 60, 150), 0.8));
    p.setBrush(QColor(40, 110, 220));
    p.drawEllipse(QRectF(8.5, 7.5, 7, 7));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(11.45, 8.7, 1.1, 1.1));
    p.drawRect(QRectF(11.45, 10.3, 1.1, 3.1));
}

void DrawThumb(QPainter& p, bool up) {
    if (!up) {
        // Mirrors the picture top to bottom: together the two calls map y to 16 - y, so the cuff
        // drawn from 7 to 15 lands between 9 and 1. The move has to come first, or the flipped
        // hand would fall outside the pixmap.
        p.translate(0, 16);
        p.scale(1, -1);
    }
    QColor fill = up ? QColor(60, 170, 60) : QColor(210, 50, 40);
    QColor edge = up ? QColor(20, 90, 20) : QColor(120, 20, 15);
    p.setPen(QPen(edge, 0.8));
    p.setBrush(fill);
    p.drawRect(QRectF(1, 7, 3.5, 8));  // cuff
    QPainterPath hand;
    hand.moveTo(5, 7.5);
    hand.lineTo(8, 3);
    hand.lineTo(8.5, 0.8);
    hand.quadTo(10.5, 0.8, 10.5, 3);
    hand.lineTo(10, 6);
    hand.lineTo(14, 6);
    hand.quadTo(15.4, 6.3, 15, 8);
    hand.lineTo(13.8, 13.6);
    hand.quadTo(13.4, 15, 12, 15);
    hand.lineTo(5, 15);
    hand.closeSubpath();
    p.drawPath(hand);
}

void DrawComputer(QPainter& p) {
    p.setPen(QPen(QColor(60, 60, 60), 0.8));
    p.setBrush(QColor(200, 200, 200));
    p.drawRoundedRect(QRectF(1, 1, 14, 10), 1, 1);
    p.setBrush(QColor(40, 100, 190));
    p.drawRect(QRectF(2.5, 2.5, 11, 7));
    p.setBrush(QColor(170, 170, 170));
    p.drawRect(QRectF(6.5, 11, 3, 2));
    p.drawRoundedRect(QRectF(3.5, 13, 9, 2), 0.8, 0.8);
}

// The point is the upper left corner of the page. For (0.5, 7.5) the page ends at y 15.5 and its
// text lines lie at 9.5, 11.5 and 13.5.
void DrawDocument(QPainter& p, QPointF at) {
    p.setPen(QPen(QColor(90, 90, 90), 0.7));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(at, QSizeF(6, 8)));
    p.setPen(QPen(QColor(150, 150, 150), 0.6));
    for (int line = 0; line < 3; ++line)
        p.drawLine(QPointF(at.x() + 1, at.y() + 2 + line * 2), QPointF(at.x() + 5, at.y() + 2 + line * 2));
}

void DrawTransfer(QPainter& p) {
    DrawDocument(p, QPointF(0.5, 7.5));
    DrawDocument(p, QPointF(9.5, 7.5));
    // Set after the documents, because DrawDocument leaves its own pen behind. Each arrow is a
    // shaft and two short strokes from its tip.
    p.setPen(QPen(QColor(30, 140, 40), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3, 2.5), QPointF(12, 2.5));
    p.drawLine(QPointF(12, 2.5), QPointF(10, 1));
    p.drawLine(QPointF(12, 2.5), QPointF(10, 4));
    p.setPen(QPen(QColor(200, 110, 20), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(13, 5.5), QPointF(4, 5.5));
    p.drawLine(QPointF(4, 5.5), QPointF(6, 4));
    p.drawLine(QPointF(4, 5.5), QPointF(6, 7));
}

}  // namespace

QIcon TreeImageIcon(int image) {
    // The position in this array is the image index callers pass, so entries must keep their
    // order, and the range check below must change with their number.
    static const QIcon icons[] = {
        Render([](QPainter& p) { DrawLamp(p, true); }),
        Render([](QPainter& p) { DrawLamp(p, false); }),
        Render(DrawUsbDrive),
        Render(DrawDiskInfo),
        Render([](QPainter& p) { DrawThumb(p, true); }),
        Render([](QPainter& p) { DrawThumb(p, false); }),
    };
    if (image < 0 || image > 5) return {};
    return icons[image];
}

QIcon UsbDriveIcon() { return TreeImageIcon(2); }

QIcon ComputerIcon() {
    static const QIcon icon = Render(DrawComputer);
    return icon;
}

QIcon TransferIcon() {
    static const QIcon icon = Render(DrawTransfer);
    return icon;
}

}  // namespace tarnwick

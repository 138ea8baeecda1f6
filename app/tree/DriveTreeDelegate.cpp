/*
 * Colours each line's text by the kind stored under Qt::UserRole and frames the text of the
 * current line. The base class's paint calls initStyleOption itself, so the colour and the cleared
 * focus state take effect there, and the frame is drawn on top afterwards.
 */
#include "app/tree/DriveTreeDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>

#include "run/MonitorView.h"

namespace tarnwick {

QColor TreeTextColor(int itemKind, const QColor& normal) {
    switch (itemKind) {
        case ItemPartition: return QColor(96, 96, 96);
        case ItemStatus: return QColor(0, 102, 0);
        case ItemStatusFailed: return QColor(153, 0, 0);
        default: return normal;
    }
}

void DriveTreeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    int kind = index.data(Qt::UserRole).toInt();
    option->palette.setColor(QPalette::Text, TreeTextColor(kind, option->palette.color(QPalette::Text)));
    // The focus is shown by our own rectangle.
    option->state &= ~QStyle::State_HasFocus;
}

void DriveTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    if (!view || view->currentIndex() != index) return;

    QStyleOptionViewItem item = option;
    // The text's rectangle depends on the icon, check box and text, which the option lacks until
    // this fills them in.
    initStyleOption(&item, index);
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &item, option.widget);
    painter->save();
    painter->setPen(QPen(QColor(160, 160, 160), 1, Qt::DotLine));
    painter->setBrush(Qt::NoBrush);
    // A one-pixel outline reaches one pixel past the rectangle's width and height: 99 by 15 covers
    // 100 by 16.
    painter->drawRect(text.adjusted(0, 0, -1, -1));
    painter->restore();
}

}  // namespace tarnwick

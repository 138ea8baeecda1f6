// Draws the drive tree's lines: the text colour by the kind of line and a
// dotted grey rectangle around the text of the current line.
#pragma once

#include <QColor>
#include <QStyledItemDelegate>

namespace tarnwick {

// The text colour of a line by its item data: 1 partition grey, 2 status
// dark green, 3 failed status dark red; 0 (a drive) keeps the default.
QColor TreeTextColor(int itemKind, const QColor& normal);

class DriveTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace tarnwick

#pragma once

#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QStyledItemDelegate>

// Paints a read-only table's cells as one line of plain text each, cut to the column with "…"
// as the default delegate does, from text laid out once: a row added at the top of an open
// records window moves every row shown, and laying out each cell's text again for that was
// most of what the window cost while cards arrived.
class TPlainTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override;

private:
    // By text and width; let go whole when it outgrows what a few screens show.
    mutable QHash<QString, QStaticText> Laid;
    mutable QFont LaidIn;
};

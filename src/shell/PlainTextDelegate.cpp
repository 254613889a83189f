/*
 * Draws a cell in two passes: the style paints everything but the text, then the text goes on top
 * from a cache of prepared layouts. The cache is keyed by width and text and serves one font at a
 * time; a miss elides, lays out and stores the line for later paints.
 */
#include "shell/PlainTextDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>

#include <utility>

void TPlainTextDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                               const QModelIndex& Index) const {
    QStyleOptionViewItem Item = Option;
    initStyleOption(&Item, Index);
    const QString Text = std::exchange(Item.text, QString());
    // The style draws the cell without its text: background, selection, focus.
    const QStyle* Style = Item.widget ? Item.widget->style() : QApplication::style();
    Style->drawControl(QStyle::CE_ItemViewItem, &Item, Painter, Item.widget);
    if (Text.isEmpty())
        return;

    // The margin the style leaves about a cell's text.
    const int Margin = Style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, Item.widget) + 1;
    const QRect Area = Style->subElementRect(QStyle::SE_ItemViewItemText, &Item, Item.widget)
                           .adjusted(Margin, 0, -Margin, 0);
    // The key leaves the font out, so after a font change the old layouts would still be found and
    // drawn.
    if (!(LaidIn == Item.font)) {
        Laid.clear();
        LaidIn = Item.font;
    }
    constexpr qsizetype Kept = 4096;
    if (Laid.size() > Kept)
        Laid.clear();
    // The width's digits hold no tab, so the first tab ends the width and no two pairs share a
    // key.
    const QString Key = QString::number(Area.width()) + QChar(u'\t') + Text;
    auto Found = Laid.find(Key);
    if (Found == Laid.end()) {
        QStaticText Line(Item.fontMetrics.elidedText(Text, Item.textElideMode, Area.width()));
        // Left at its default, the format is guessed, and text that looks like markup would be
        // laid out as rich text.
        Line.setTextFormat(Qt::PlainText);
        Line.prepare(Painter->transform(), Item.font);
        Found = Laid.insert(Key, Line);
    }
    const QPalette::ColorGroup Group = !(Item.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (Item.state & QStyle::State_Active) ? QPalette::Normal
                                                                             : QPalette::Inactive;
    Painter->save();
    Painter->setFont(Item.font);
    Painter->setPen(Item.palette.color(
        Group, (Item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    const QSizeF Size = Found->size();
    Painter->drawStaticText(QPointF(Area.left(), Area.top() + (Area.height() - Size.height()) / 2),
                            *Found);
    Painter->restore();
}

/*
 * Compares the section index before and after the base key handler to learn whether a digit moved
 * on, then swallows one separator.
 */
#include "shell/DateField.h"

#include <QKeyEvent>

TDateField::TDateField(const QDate& Date, QWidget* Parent) : QDateEdit(Date, Parent) {}

void TDateField::keyPressEvent(QKeyEvent* Event) {
    const QString Text = Event->text();
    const bool Separator = Text == u"-" || Text == u"/" || Text == u".";
    if (Separator && MovedOn) {
        // Cleared at once, so a second separator reaches QDateEdit.
        MovedOn = false;
        Event->accept();
        return;
    }
    const int Before = currentSectionIndex();
    QDateEdit::keyPressEvent(Event);
    MovedOn = Text.size() == 1 && Text[0].isDigit() && currentSectionIndex() != Before;
}

/*
 * Creates dialog controls at fixed pixel positions and later enlarges edits that are too narrow
 * for their text. The parent passed in owns each control and deletes it, so callers must not.
 * FitTexts measures the text and font as they are when it runs, so it belongs after both are set.
 */
#include "platform/qt/FormBuilder.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

using namespace Qt::Literals::StringLiterals;

namespace FormBuilder {

void Dialog(QDialog* Form, const char* Name, const QString& Caption, int Width, int Height) {
    Form->setObjectName(Name);
    Form->setWindowTitle(Caption);
    Form->setFixedSize(Width, Height);
    QFont Font(u"宋体"_s);
    Font.setPixelSize(12);
    Form->setFont(Font);
}

QLabel* Label(QWidget* Parent, const char* Name, const QString& Text, int X, int Y) {
    auto* L = new QLabel(Text, Parent);
    L->setObjectName(Name);
    L->move(X, Y);
    L->adjustSize();
    return L;
}

QLineEdit* Edit(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int Width,
                int Height) {
    auto* E = new QLineEdit(Text, Parent);
    E->setObjectName(Name);
    E->setGeometry(X, Y, Width, Height);
    return E;
}

QPushButton* Button(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int Width,
                    int Height) {
    auto* B = new QPushButton(Text, Parent);
    B->setObjectName(Name);
    B->setGeometry(X, Y, Width, Height);
    // Inside a QDialog a push button is auto-default, and Enter could press it.
    B->setAutoDefault(false);
    return B;
}

void FitTexts(QWidget* Form) {
    QSize Needed = Form->size();
    for (QLineEdit* E : Form->findChildren<QLineEdit*>()) {
        const int Frame =
            E->hasFrame() ? 2 * E->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
        // A text 100 pixels wide, with a frame width of 1 and no margins, needs 100 + 4 + 2 + 0 +
        // 2 = 108.
        const int Width = E->fontMetrics().horizontalAdvance(E->text()) + 4 + Frame +
                          E->textMargins().left() + E->textMargins().right() + 2;
        if (Width > E->width())
            E->resize(Width, E->height());
        // QRect's right() is x + width - 1, hence the 1 added: an edit at x 10 and 108 wide needs
        // a form 118 wide.
        Needed = Needed.expandedTo(QSize(E->geometry().right() + 1, E->geometry().bottom() + 1));
    }
    if (Needed != Form->size())
        Form->setFixedSize(Needed);
}

} // namespace FormBuilder

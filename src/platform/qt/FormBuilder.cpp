#include "platform/qt/FormBuilder.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace FormBuilder {

void Dialog(QDialog* Form, const char* Name, const QString& Caption, int Width, int Height) {
    Form->setObjectName(Name);
    Form->setWindowTitle(Caption);
    Form->setFixedSize(Width, Height);
    QFont Font("宋体");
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
    B->setAutoDefault(false);
    return B;
}

} // namespace FormBuilder

/*
 * Lays out a fixed-size about box in code and runs it modally. Every widget is a child of the
 * dialog, so Qt deletes them with it, and the only connection is from the button to accept.
 */
#include "shell/AboutFormUnit.h"

#include "handlers/DoorlockMessageHandlerUnit.h"
#include "platform/qt/FormBuilder.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

using namespace Qt::Literals::StringLiterals;

TAboutForm::TAboutForm(QWidget* Owner, const QString& Title) : QDialog(Owner) {
    FormBuilder::Dialog(this, "AboutForm", u"关于 "_s + Title, 413, 262);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(8, 12, 132, 238);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(96, 96));
    // The text lines share one left edge and size, so only the top varies: 16, 40, 64 and 88, a
    // step of 24 that the box below continues at 112.
    const auto AddLabel = [this](const char* Name, const QString& Text, int Top) {
        auto* Label = new QLabel(Text, this);
        Label->setObjectName(Name);
        Label->setGeometry(152, Top, 250, 18);
        return Label;
    };
    lblAppTitle = AddLabel("lblAppTitle", Title, 16);
    lblVersion =
        AddLabel("lblVersion", QStringLiteral("版本 ") + QString::fromUtf8(ProgramVersion), 40);
    Label3 = AddLabel("Label3", u"酒店前台与物业管理系统之间的接口服务"_s, 64);
    Label4 = AddLabel("Label4", u"VelaHostra Interface for Linux"_s, 88);
    mmo = new QPlainTextEdit(this);
    mmo->setObjectName("mmo");
    mmo->setEnabled(false);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmo->setGeometry(152, 112, 250, 106);
    btnOK = new QPushButton(u"确定(&O)"_s, this);
    btnOK->setObjectName("btnOK");
    // The right edge, 327 + 75 = 402, lines up with that of the labels, 152 + 250.
    btnOK->setGeometry(327, 228, 75, 25);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}

void ShowAbout(const QString& Title) {
    // The form lives on the stack without an owner; exec blocks until it is closed.
    TAboutForm Form(nullptr, Title);
    Form.exec();
}

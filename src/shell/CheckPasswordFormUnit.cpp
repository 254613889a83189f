/*
 * Compares typed text with the administrator password held in the global SysOption, which must
 * exist before the dialog is built. The constructor decides once whether a password is set;
 * without one, entry and OK stay disabled and the dialog can only be dismissed. A match accepts
 * the dialog, while a mismatch leaves it open for another try.
 */
#include "shell/CheckPasswordFormUnit.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

using namespace Qt::Literals::StringLiterals;

TCheckPasswordForm::TCheckPasswordForm(QWidget* Owner) : QDialog(Owner) {
    FormBuilder::Dialog(this, "CheckPasswordForm", u"请输入管理员密码"_s, 306, 140);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    Label1 = FormBuilder::Label(this, "Label1", u"密码："_s, 64, 28);
    edtPswd = FormBuilder::Edit(this, "edtPswd", u""_s, 112, 24, 170, 22);
    edtPswd->setEchoMode(QLineEdit::Password);
    lblNotSet = new QLabel(QString::fromUtf8(AdminPassword::NotSetMessage), this);
    lblNotSet->setObjectName("lblNotSet");
    lblNotSet->setWordWrap(true);
    lblNotSet->setGeometry(64, 52, 226, 44);
    btnOK = FormBuilder::Button(this, "btnOK", u"确定"_s, 120, 104);
    // Enter in the password field then presses OK.
    btnOK->setDefault(true);
    btnCancel = FormBuilder::Button(this, "btnCancel", u"取消"_s, 208, 104);

    const bool PasswordSet = !SysOption->Password.empty();
    lblNotSet->setVisible(!PasswordSet);
    btnOK->setEnabled(PasswordSet);
    edtPswd->setEnabled(PasswordSet);

    connect(btnOK, &QPushButton::clicked, this,
            [this] { MessageDialog::Guarded([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    edtPswd->setFocus();
}

void TCheckPasswordForm::btnOKClick() {
    // The trimmed text is both what is compared and what ReplacePlain receives, so the two cannot
    // differ.
    const std::string Input = AdminPassword::Trim(edtPswd->text().toStdString());
    if (AdminPassword::Matches(SysOption->Password, Input)) {
        // A plain password from an older file is kept no longer than its first use; a file that
        // cannot be written keeps it plain until the next try.
        if (!AdminPassword::IsHashed(SysOption->Password))
            AdminPassword::ReplacePlain(*SysOption, Input);
        accept();
        return;
    }
    // No reject() here: the dialog stays open with the typed text still in the field.
    MessageDialog::Show(u"密码错误 ！"_s, MessageDialog::TIcon::Error);
    edtPswd->setFocus();
}

// Blocks until the dialog closes; Cancel, Escape and the window's close button all give false.
bool CheckPassword(QWidget* Owner) {
    TCheckPasswordForm Form(Owner);
    return Form.exec() == QDialog::Accepted;
}

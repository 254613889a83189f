/*
 * Asks for a new administrator password twice and stores its hash in the system options.
 * ChangePassword runs the dialog modally, and btnOKClick compares the entries, saves and closes
 * it. Cancelling leaves the options untouched.
 */
#include "shell/ChangePasswordFormUnit.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

using namespace Qt::Literals::StringLiterals;

TChangePasswordForm::TChangePasswordForm(QWidget* Owner) : QDialog(Owner) {
    FormBuilder::Dialog(this, "ChangePasswordForm", u"更改管理员密码"_s, 346, 163);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 48, 48);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(48, 48));
    Label1 = FormBuilder::Label(this, "Label1", u"新密码："_s, 80, 28);
    edtPswd = FormBuilder::Edit(this, "edtPswd", u""_s, 164, 24, 160, 22);
    edtPswd->setEchoMode(QLineEdit::Password);
    Label2 = FormBuilder::Label(this, "Label2", u"新密码确认："_s, 80, 68);
    edtConfirmPswd = FormBuilder::Edit(this, "edtConfirmPswd", u""_s, 164, 64, 160, 22);
    edtConfirmPswd->setEchoMode(QLineEdit::Password);
    btnOK = FormBuilder::Button(this, "btnOK", u"确定"_s, 160, 124);
    btnOK->setDefault(true);
    btnCancel = FormBuilder::Button(this, "btnCancel", u"取消"_s, 248, 124);
    setTabOrder(edtPswd, edtConfirmPswd);

    // The handler runs inside Guarded, because Qt does not support exceptions thrown through its
    // signal handling.
    connect(btnOK, &QPushButton::clicked, this,
            [this] { MessageDialog::Guarded([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    edtPswd->setFocus();
}

void TChangePasswordForm::btnOKClick() {
    // Both entries are trimmed before they are compared and hashed, so whoever checks a password
    // later must trim it in the same way.
    const std::string Password = AdminPassword::Trim(edtPswd->text().toStdString());
    const std::string Confirm = AdminPassword::Trim(edtConfirmPswd->text().toStdString());
    if (Password != Confirm) {
        MessageDialog::Show(u"您两次输入的密码不一致，请重新输入！"_s, MessageDialog::TIcon::Error);
        // The dialog stays open with both entries in place.
        return;
    }
    // Save must come before the success message: if it throws, neither the message nor accept() is
    // reached.
    SysOption->Password = AdminPassword::Hash(Password);
    SysOption->Save();
    MessageDialog::Show(u"管理员密码更改成功！"_s, MessageDialog::TIcon::Information);
    accept();
}

void ChangePassword(QWidget* Owner) {
    TChangePasswordForm Form(Owner);
    Form.exec();
}

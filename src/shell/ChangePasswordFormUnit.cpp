#include "shell/ChangePasswordFormUnit.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"
#include "shell/MainFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

TChangePasswordForm::TChangePasswordForm(QWidget* Owner) : QDialog(Owner) {
    FormBuilder::Dialog(this, "ChangePasswordForm", "更改管理员密码", 346, 163);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 48, 48);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(48, 48));
    Label1 = FormBuilder::Label(this, "Label1", "新密码：", 80, 28);
    edtPswd = FormBuilder::Edit(this, "edtPswd", "", 164, 24, 160, 22);
    edtPswd->setEchoMode(QLineEdit::Password);
    Label2 = FormBuilder::Label(this, "Label2", "新密码确认：", 80, 68);
    edtConfirmPswd = FormBuilder::Edit(this, "edtConfirmPswd", "", 164, 64, 160, 22);
    edtConfirmPswd->setEchoMode(QLineEdit::Password);
    btnOK = FormBuilder::Button(this, "btnOK", "确定", 160, 124);
    btnOK->setDefault(true);
    btnCancel = FormBuilder::Button(this, "btnCancel", "取消", 248, 124);
    setTabOrder(edtPswd, edtConfirmPswd);

    connect(btnOK, &QPushButton::clicked, this,
            [this] { MessageDialog::Guarded([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    edtPswd->setFocus();
}

void TChangePasswordForm::btnOKClick() {
    const std::string Password = AdminPassword::Trim(edtPswd->text().toStdString());
    const std::string Confirm = AdminPassword::Trim(edtConfirmPswd->text().toStdString());
    if (Password != Confirm) {
        MessageDialog::Show("您两次输入的密码不一致，请重新输入！", MessageDialog::TIcon::Error);
        return;
    }
    SysOption->Password = AdminPassword::Hash(Password);
    SysOption->Save();
    MessageDialog::Show("管理员密码更改成功！", MessageDialog::TIcon::Information);
    accept();
}

void ChangePassword() {
    TChangePasswordForm Form(MainForm);
    Form.exec();
}

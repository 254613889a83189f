#include "shell/CheckPasswordFormUnit.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/MessageDialog.h"
#include "shell/MainFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

TCheckPasswordForm::TCheckPasswordForm(QWidget* Owner) : QDialog(Owner) {
    setObjectName("CheckPasswordForm");
    setWindowTitle("请输入管理员密码");
    setFixedSize(306, 140);
    QFont Font("宋体");
    Font.setPixelSize(12);
    setFont(Font);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 16, 32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    Label1 = new QLabel("密码：", this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(64, 28, 48, 16);
    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName("edtPswd");
    edtPswd->setEchoMode(QLineEdit::Password);
    edtPswd->setGeometry(112, 24, 170, 22);
    lblNotSet = new QLabel(QString::fromUtf8(AdminPassword::NotSetMessage), this);
    lblNotSet->setObjectName("lblNotSet");
    lblNotSet->setWordWrap(true);
    lblNotSet->setGeometry(64, 52, 226, 44);
    btnOK = new QPushButton("确定", this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(120, 104, 75, 25);
    btnOK->setDefault(true);
    btnCancel = new QPushButton("取消", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(208, 104, 75, 25);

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
    const std::string Input = AdminPassword::Trim(edtPswd->text().toStdString());
    if (AdminPassword::Matches(SysOption->Password, Input)) {
        accept();
        return;
    }
    MessageDialog::Show("密码错误 ！", MessageDialog::TIcon::Error);
    edtPswd->setFocus();
}

bool CheckPassword() {
    TCheckPasswordForm Form(MainForm);
    return Form.exec() == QDialog::Accepted;
}

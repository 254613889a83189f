#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Sets a new administrator password and saves it with every system option.
class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TChangePasswordForm(QWidget* Owner);

    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QLabel* Label2;
    QLineEdit* edtConfirmPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    void btnOKClick();
};

void ChangePassword(QWidget* Owner = nullptr);

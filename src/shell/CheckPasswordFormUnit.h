#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the administrator password.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT
public:
    explicit TCheckPasswordForm(QWidget* Owner);

    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    // Shown instead of accepting input while no password is in force.
    QLabel* lblNotSet;

    void btnOKClick();
};

// True exactly when the administrator password was confirmed.
bool CheckPassword(QWidget* Owner = nullptr);

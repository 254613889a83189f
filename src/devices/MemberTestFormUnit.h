#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Lets an operator drive the member-card device by hand.
class TMemberTestForm : public QDialog {
    Q_OBJECT
public:
    explicit TMemberTestForm(QWidget* Owner = nullptr);

    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label3;
    QComboBox* ChannelCmb;
    QLabel* Label1;
    QLineEdit* CardNoEdit;
    QLabel* Label2;
    QLineEdit* PasswordEdit;
    QPushButton* ReadCardBtn;
    QPushButton* WriteCardBtn;
    QPushButton* PrintCardBtn;

    // -1 for exactly "酒店会员卡", 11 for any other text.
    int Channel() const;

    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void beepBtnClick();
    void ReadCardBtnClick();
    void WriteCardBtnClick();
    void PrintCardBtnClick();
};

void ShowMemberTestForm();

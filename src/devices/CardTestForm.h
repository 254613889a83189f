#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The layout the door-lock and hand-tag test dialogs share: port buttons, room, stay, copy box,
// write, read and erase. Each dialog names its number box and supplies the button handlers.
class TCardTestForm : public QDialog {
    Q_OBJECT
public:
    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label2;
    QLineEdit* RoomBuildingCodeTxt;
    QLabel* Label3;
    QLineEdit* RoomFloorCodeTxt;
    QLabel* Label4;
    QLineEdit* RoomNoTxt;
    QLabel* Label7;
    QLineEdit* CheckInDateTimeTxt;
    QLabel* Label8;
    QLineEdit* CheckOutDateTimeTxt;
    QCheckBox* IsCopyCheckBox;
    QPushButton* WriteCardBtn;
    QLabel* Label1;
    QPushButton* ReadCardBtn;
    QPushButton* EraseCardBtn;

    virtual void OpenPortBtnClick() = 0;
    virtual void ClosePortBtnClick() = 0;
    virtual void beepBtnClick() = 0;
    virtual void WriteCardBtnClick() = 0;
    virtual void ReadCardBtnClick() = 0;
    virtual void EraseCardBtnClick() = 0;

protected:
    // NumberBoxName: the object name of the number box (CardNoTxt or HandNoTxt).
    TCardTestForm(QWidget* Owner, const char* NumberBoxName);
    // Fills the stay: from an hour ago to two days ahead.
    void FormCreate();
    // Wires the buttons to the handlers; called by the finished dialog.
    void ConnectButtons();

    QLineEdit* NumberTxt;
};

#pragma once

#include "devices/CardTestForm.h"

// Lets an operator drive the card encoder by hand: open, close, beep, write, read and blank.
class TDoorlockTestForm : public TCardTestForm {
    Q_OBJECT
public:
    explicit TDoorlockTestForm(QWidget* Owner = nullptr);

    QLineEdit* CardNoTxt;

    void OpenPortBtnClick() override;
    void ClosePortBtnClick() override;
    void beepBtnClick() override;
    void WriteCardBtnClick() override;
    void ReadCardBtnClick() override;
    void EraseCardBtnClick() override;
};

void ShowDoorlockTestForm();

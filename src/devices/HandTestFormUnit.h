#pragma once

#include "devices/CardTestForm.h"

// Lets an operator drive the hand-tag device by hand. The room and stay boxes are for show: the
// device's operations take no such values.
class THandTestForm : public TCardTestForm {
    Q_OBJECT
public:
    explicit THandTestForm(QWidget* Owner = nullptr);

    QLineEdit* HandNoTxt;

    void OpenPortBtnClick() override;
    void ClosePortBtnClick() override;
    void beepBtnClick() override;
    void WriteCardBtnClick() override;
    void ReadCardBtnClick() override;
    void EraseCardBtnClick() override;
};

void ShowHandTestForm();

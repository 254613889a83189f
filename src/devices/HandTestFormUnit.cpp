/*
 * Passes each button click of a test dialog straight to the shared HandDevice and shows only the
 * number a read returns, in a modal form that lives for one ShowHandTestForm call.
 */
#include "devices/HandTestFormUnit.h"

#include "devices/BaseHandUnit.h"

#include <QLineEdit>

THandTestForm::THandTestForm(QWidget* Owner) : TCardTestForm(Owner, "HandNoTxt") {
    setObjectName("HandTestForm");
    // An alias of the base form's number box, not a second widget.
    HandNoTxt = NumberTxt;
    FormCreate();
    ConnectButtons();
}

void THandTestForm::OpenPortBtnClick() {
    HandDevice->Initialize();
}

void THandTestForm::ClosePortBtnClick() {
    HandDevice->Finalize();
}

void THandTestForm::beepBtnClick() {
    HandDevice->Beep();
}

void THandTestForm::WriteCardBtnClick() {
    std::string HandNo;
    HandDevice->IssueHand(HandNo);
}

void THandTestForm::ReadCardBtnClick() {
    std::string HandNo;
    HandDevice->ReadHand(HandNo);
    HandNoTxt->setText(QString::fromStdString(HandNo));
}

void THandTestForm::EraseCardBtnClick() {
    std::string HandNo;
    HandDevice->EraseHand(HandNo);
}

void ShowHandTestForm() {
    THandTestForm Form;
    Form.exec();
}

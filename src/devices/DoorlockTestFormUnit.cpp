/*
 * Turns button clicks into direct calls on the global Doorlock, or into the issue and erase
 * functions that also take the record store and the options. Start-up must have published Doorlock
 * before the dialog opens, since the port, beep and read handlers dereference it at once.
 */
#include "devices/DoorlockTestFormUnit.h"

#include "card/CardErase.h"
#include "card/GuestCardIssue.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QCheckBox>
#include <QLineEdit>

TDoorlockTestForm::TDoorlockTestForm(QWidget* Owner) : TCardTestForm(Owner, "CardNoTxt") {
    setObjectName("DoorlockTestForm");
    // A second pointer to the box the base class made, not a second box; the read handler writes
    // through it.
    CardNoTxt = NumberTxt;
    FormCreate();
    ConnectButtons();
}

void TDoorlockTestForm::OpenPortBtnClick() {
    Doorlock->Initialize();
}

void TDoorlockTestForm::ClosePortBtnClick() {
    Doorlock->Finalize();
}

void TDoorlockTestForm::beepBtnClick() {
    Doorlock->Beep();
}

void TDoorlockTestForm::ReadCardBtnClick() {
    const TCardResult Read = Doorlock->ReadCard();
    // A failed read shows 0, so an earlier card's number does not linger in the box.
    CardNoTxt->setText(QString::number(Read.Ok ? Read.CardNo : 0));
}

void TDoorlockTestForm::EraseCardBtnClick() {
    EraseGuestCard(Doorlock, *DoorlockRecordManager, *SysOption);
}

void TDoorlockTestForm::WriteCardBtnClick() {
    TGuestCardIssue Card;
    Card.RoomBuildingCode = RoomBuildingCodeTxt->text().toStdString();
    Card.RoomFloorCode = RoomFloorCodeTxt->text().toStdString();
    Card.RoomNo = RoomNoTxt->text().toStdString();
    // The boxes' moments go to the card as they stand: no delay is applied here.
    Card.CheckInTime = DateTime::StrToDateTime(CheckInDateTimeTxt->text().toStdString());
    Card.CheckOutTime = DateTime::StrToDateTime(CheckOutDateTimeTxt->text().toStdString());
    Card.IsCopy = IsCopyCheckBox->isChecked();
    Card.GuestName = "Test";
    IssueGuestCard(Card, Doorlock, *DoorlockRecordManager, *SysOption);
}

void ShowDoorlockTestForm() {
    TDoorlockTestForm Form;
    Form.exec();
}

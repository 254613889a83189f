/*
 * Shows a fixed-size dialog for trying out the shared MemberDevice by hand. The constructor builds
 * the controls and ties each button to one handler, which runs inside MessageDialog::Guarded.
 * Reading fills the card number and password fields, and writing takes the card number back from
 * the same field, so a card that was read can be written again. Both pass the channel picked in
 * the combo box. The form itself keeps no record of whether the port is open.
 */
#include "devices/MemberTestFormUnit.h"

#include "devices/BaseMemberUnit.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::Literals::StringLiterals;

TMemberTestForm::TMemberTestForm(QWidget* Owner) : QDialog(Owner) {
    setObjectName("MemberTestForm");
    setWindowTitle(u"测试"_s);
    setFixedSize(441, 311);
    const auto Button = [this](const char* Name, const char* Text, int X, int Y,
                               void (TMemberTestForm::*Handler)()) {
        auto* B = FormBuilder::Button(this, Name, QString::fromUtf8(Text), X, Y);
        // Passing this as context ends the connection with the form, so the captured pointer
        // cannot be called after the form is gone.
        connect(B, &QPushButton::clicked, this, [this, Handler] {
            MessageDialog::Guarded([this, Handler] { (this->*Handler)(); });
        });
        return B;
    };
    const auto Label = [this](const char* Name, const char* Text, int X, int Y) {
        return FormBuilder::Label(this, Name, QString::fromUtf8(Text), X, Y);
    };
    OpenPortBtn = Button("OpenPortBtn", "打开串口", 24, 16, &TMemberTestForm::OpenPortBtnClick);
    beepBtn = Button("beepBtn", "Beep", 160, 16, &TMemberTestForm::beepBtnClick);
    ClosePortBtn = Button("ClosePortBtn", "关闭串口", 296, 16, &TMemberTestForm::ClosePortBtnClick);
    Label3 = Label("Label3", "类型", 94, 83);
    ChannelCmb = new QComboBox(this);
    ChannelCmb->setObjectName("ChannelCmb");
    ChannelCmb->setEditable(true);
    ChannelCmb->addItems({u"酒店会员卡"_s, u"Vela联盟卡"_s});
    ChannelCmb->setCurrentIndex(0);
    ChannelCmb->setGeometry(150, 77, 169, 21);
    Label1 = Label("Label1", "卡号", 94, 133);
    CardNoEdit = FormBuilder::Edit(this, "CardNoEdit", u""_s, 150, 125, 169);
    Label2 = Label("Label2", "密码:", 94, 173);
    PasswordEdit = FormBuilder::Edit(this, "PasswordEdit", u""_s, 150, 165, 169);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    ReadCardBtn = Button("ReadCardBtn", "读卡", 78, 221, &TMemberTestForm::ReadCardBtnClick);
    WriteCardBtn = Button("WriteCardBtn", "写卡", 182, 221, &TMemberTestForm::WriteCardBtnClick);
    PrintCardBtn = Button("PrintCardBtn", "打印卡", 280, 221, &TMemberTestForm::PrintCardBtnClick);

    // Without this chain, Tab would follow creation order; beepBtn is created second but is
    // reached seventh, after WriteCardBtn.
    QWidget* const TabOrder[] = {OpenPortBtn,  ClosePortBtn, CardNoEdit, PasswordEdit, ReadCardBtn,
                                 WriteCardBtn, beepBtn,      ChannelCmb, PrintCardBtn};
    for (size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);
}

int TMemberTestForm::Channel() const {
    // Compares the text, not the index, because the box is editable: a typed hotel name counts as
    // the list entry, while an added blank or an empty box selects the alliance channel.
    return ChannelCmb->currentText() == u"酒店会员卡"_s ? TBaseMember::HotelCardChannel
                                                        : TBaseMember::AllianceCardChannel;
}

void TMemberTestForm::OpenPortBtnClick() {
    MemberDevice->Initialize();
}

void TMemberTestForm::ClosePortBtnClick() {
    MemberDevice->Finalize();
}

void TMemberTestForm::beepBtnClick() {
    MemberDevice->Beep();
}

void TMemberTestForm::ReadCardBtnClick() {
    std::string CardNo, Password, ExpireDate, GuestName, Score;
    // The strings start empty, so any the device leaves untouched clears its field. Expiry date,
    // guest name and score are not shown.
    MemberDevice->ReadCard(false, CardNo, Password, ExpireDate, GuestName, Score, Channel());
    CardNoEdit->setText(QString::fromStdString(CardNo));
    PasswordEdit->setText(QString::fromStdString(Password));
}

void TMemberTestForm::WriteCardBtnClick() {
    // What PasswordEdit holds is not sent.
    MemberDevice->WriteCard(CardNoEdit->text().toStdString(), "", "", "", Channel());
}

void TMemberTestForm::PrintCardBtnClick() {
    // Prints fixed sample data, whatever the fields hold.
    MemberDevice->PrintCard("40264026", "\r\n当前消费:100\r\n卡内余额:300");
}

void ShowMemberTestForm() {
    TMemberTestForm Form;
    Form.exec();
}

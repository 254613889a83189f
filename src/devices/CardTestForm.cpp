/*
 * Builds the dialog shared by the card test forms and leaves the button actions to the derived
 * class. The constructor only creates the widgets; the derived constructor then calls FormCreate
 * to fill in the stay and ConnectButtons to make the buttons work. Without that second call a
 * click does nothing.
 */
#include "devices/CardTestForm.h"

#include "platform/DateTime.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::Literals::StringLiterals;

// Every widget gets this dialog as its parent. The pointers in the class are for access only and
// must not be deleted by hand.
TCardTestForm::TCardTestForm(QWidget* Owner, const char* NumberBoxName) : QDialog(Owner) {
    setWindowTitle(u"测试"_s);
    setFixedSize(599, 394);
    const auto Button = [this](const char* Name, const char* Text, int X, int Y) {
        return FormBuilder::Button(this, Name, QString::fromUtf8(Text), X, Y);
    };
    const auto Label = [this](const char* Name, const char* Text, int X, int Y) {
        return FormBuilder::Label(this, Name, QString::fromUtf8(Text), X, Y);
    };
    const auto Edit = [this](const char* Name, const char* Text, int X, int Y, int Width) {
        return FormBuilder::Edit(this, Name, QString::fromUtf8(Text), X, Y, Width);
    };
    OpenPortBtn = Button("OpenPortBtn", "打开串口", 144, 24);
    beepBtn = Button("beepBtn", "Beep", 280, 24);
    ClosePortBtn = Button("ClosePortBtn", "关闭串口", 424, 24);
    Label2 = Label("Label2", "楼号:", 104, 152);
    RoomBuildingCodeTxt = Edit("RoomBuildingCodeTxt", "00", 160, 152, 71);
    Label3 = Label("Label3", "楼层:", 248, 152);
    RoomFloorCodeTxt = Edit("RoomFloorCodeTxt", "01", 280, 152, 71);
    Label4 = Label("Label4", "房号:", 392, 152);
    RoomNoTxt = Edit("RoomNoTxt", "01", 424, 152, 71);
    Label7 = Label("Label7", "起始时间：", 96, 200);
    CheckInDateTimeTxt = Edit("CheckInDateTimeTxt", "", 160, 200, 121);
    Label8 = Label("Label8", "到", 304, 200);
    CheckOutDateTimeTxt = Edit("CheckOutDateTimeTxt", "", 336, 200, 121);
    IsCopyCheckBox = new QCheckBox(u"复制"_s, this);
    IsCopyCheckBox->setObjectName("IsCopyCheckBox");
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);
    WriteCardBtn = Button("WriteCardBtn", "写卡", 424, 248);
    Label1 = Label("Label1", "卡号", 104, 312);
    // The one widget whose object name varies: the derived form passes it in and reaches the box
    // through NumberTxt.
    NumberTxt = Edit(NumberBoxName, "", 160, 304, 121);
    ReadCardBtn = Button("ReadCardBtn", "读卡", 320, 304);
    EraseCardBtn = Button("EraseCardBtn", "销卡", 424, 304);

    // Tab moves in the order of this list, not in the order of creation above. Each neighbouring
    // pair is linked in turn, so the 13 widgets take 12 links; a new widget needs a place here.
    QWidget* const TabOrder[] = {
        OpenPortBtn,         ClosePortBtn, NumberTxt,     RoomNoTxt,    RoomFloorCodeTxt,
        RoomBuildingCodeTxt, ReadCardBtn,  WriteCardBtn,  EraseCardBtn, CheckInDateTimeTxt,
        CheckOutDateTimeTxt, beepBtn,      IsCopyCheckBox};
    for (size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);
}

void TCardTestForm::FormCreate() {
    // Read once, so both boxes derive from the same moment. TDateTime counts in days, so 1.0 / 24
    // is one hour: opened on the 10th at 14:00, the form offers the 10th 13:00 to the 12th 14:00.
    const TDateTime Now = DateTime::Now();
    CheckInDateTimeTxt->setText(
        QString::fromStdString(DateTime::Format("YYYY-MM-DD HH:NN:SS", Now - 1.0 / 24)));
    CheckOutDateTimeTxt->setText(
        QString::fromStdString(DateTime::Format("YYYY-MM-DD HH:NN:SS", Now + 2)));
    FormBuilder::FitTexts(this);
}

void TCardTestForm::ConnectButtons() {
    // The handlers are pure virtual here, and calling through the member pointer reaches the
    // derived form's override. Handler is captured by value because the click comes long after
    // Wire has returned.
    const auto Wire = [this](QPushButton* Button, void (TCardTestForm::*Handler)()) {
        connect(Button, &QPushButton::clicked, this, [this, Handler] {
            // Handlers run inside Guarded, so that an exception from a device call or a date
            // conversion does not escape into Qt's event loop.
            MessageDialog::Guarded([this, Handler] { (this->*Handler)(); });
        });
    };
    Wire(OpenPortBtn, &TCardTestForm::OpenPortBtnClick);
    Wire(ClosePortBtn, &TCardTestForm::ClosePortBtnClick);
    Wire(beepBtn, &TCardTestForm::beepBtnClick);
    Wire(WriteCardBtn, &TCardTestForm::WriteCardBtnClick);
    Wire(ReadCardBtn, &TCardTestForm::ReadCardBtnClick);
    Wire(EraseCardBtn, &TCardTestForm::EraseCardBtnClick);
}

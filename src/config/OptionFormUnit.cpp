#include "config/OptionFormUnit.h"

#include "config/OptionUnit.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/qt/FormBuilder.h"
#include "platform/qt/MessageDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TOptionForm::TOptionForm(QWidget* Owner) : QDialog(Owner) {
    setObjectName("OptionForm");
    setWindowTitle("LevelV3门锁接口配置");
    setFixedSize(278, 223);
    const auto Label = [this](const char* Name, const char* Text, int X, int Y) {
        return FormBuilder::Label(this, Name, Text, X, Y);
    };
    const auto List = [this](const char* Name, const QStringList& Items, int Y) {
        auto* C = new QComboBox(this);
        C->setObjectName(Name);
        C->addItems(Items);
        C->setGeometry(96, Y, 129, 21);
        return C;
    };
    Label3 = Label("Label3", "端    口：", 28, 27);
    PortNameCmb = List("PortNameCmb", {"USB", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}, 23);
    Label2 = Label("Label2", "门锁类型：", 20, 63);
    LockTypeNameCmb = List("LockTypeNameCmb", {"RF57", "MF1", "S70", "MF0", "S20", "RF80"}, 55);
    Label4 = Label("Label4", "授权码：", 28, 96);
    AuthCodeEdit = FormBuilder::Edit(this, "AuthCodeEdit", "", 96, 96, 129);
    AuthCodeEdit->setEchoMode(QLineEdit::Password);
    lbl1 = Label("lbl1", "工作扇区：", 20, 136);
    edtWorkSector = FormBuilder::Edit(this, "edtWorkSector", "", 96, 133, 129);
    OKBtn = FormBuilder::Button(this, "OKBtn", "确定", 42, 172, 73, 23);
    OKBtn->setDefault(true);
    CancelBtn = FormBuilder::Button(this, "CancelBtn", "取消", 154, 172, 73, 23);

    // The OK result is set before the handler runs, so the dialog closes even when it fails.
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        setResult(QDialog::Accepted);
        MessageDialog::Guarded([this] { OKBtnClick(); });
        done(QDialog::Accepted);
    });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
    FormCreate();
}

void TOptionForm::FormCreate() {
    AuthCodeEdit->setText(QString::fromStdString(LockOption->AuthCode));
    // Items match without regard to case; a value not among them leaves no selection.
    const auto Select = [](QComboBox* List, const std::string& Value) {
        List->setCurrentIndex(List->findText(QString::fromStdString(Value), Qt::MatchFixedString));
    };
    Select(PortNameCmb, LockOption->PortName);
    Select(LockTypeNameCmb, LockOption->LockTypeName);
    edtWorkSector->setText(QString::number(LockOption->WorkSector));
}

void TOptionForm::OKBtnClick() {
    LockOption->AuthCode = AuthCodeEdit->text().toStdString();
    LockOption->PortName = PortNameCmb->currentText().toStdString();
    LockOption->LockTypeName = LockTypeNameCmb->currentText().toStdString();
    const std::string Sector = edtWorkSector->text().toStdString();
    if (!TryStrToInt(Sector, LockOption->WorkSector))
        throw EConvertError("'" + Sector + "' is not a valid integer value");
    LockOption->Save();
    MessageDialog::Show("请重新启动程序,以启用设置的参数！", MessageDialog::TIcon::Information);
}

void TOptionForm::CancelBtnClick() {
    reject();
}

void ShowOptionForm() {
    TOptionForm Form;
    Form.exec();
}

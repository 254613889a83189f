/*
 * Lets an operator edit the lock settings held in LockOption and writes them to its file. The
 * constructor builds the fixed-size dialog and ends by filling the widgets from LockOption;
 * confirming copies the widgets back field by field and saves, while cancelling leaves the
 * settings alone. LockOption must already point to an instance when the dialog is built, since
 * filling the widgets dereferences it.
 */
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

using namespace Qt::Literals::StringLiterals;

TOptionForm::TOptionForm(QWidget* Owner) : QDialog(Owner) {
    setObjectName("OptionForm");
    setWindowTitle(u"LevelV3门锁接口配置"_s);
    setFixedSize(278, 223);
    const auto Label = [this](const char* Name, const char* Text, int X, int Y) {
        return FormBuilder::Label(this, Name, QString::fromUtf8(Text), X, Y);
    };
    const auto List = [this](const char* Name, const QStringList& Items, int Y) {
        auto* C = new QComboBox(this);
        C->setObjectName(Name);
        C->addItems(Items);
        C->setGeometry(96, Y, 129, 21);
        return C;
    };
    Label3 = Label("Label3", "端    口：", 28, 27);
    PortNameCmb =
        List("PortNameCmb",
             {u"USB"_s, u"COM1"_s, u"COM2"_s, u"COM3"_s, u"COM4"_s, u"COM5"_s, u"COM6"_s}, 23);
    Label2 = Label("Label2", "门锁类型：", 20, 63);
    // These names must match the LockTypes table in OptionUnit.cpp letter for letter, because
    // LockTypeCode compares exactly; a name missing there gives UnknownLockTypeCode.
    LockTypeNameCmb =
        List("LockTypeNameCmb", {u"RF57"_s, u"MF1"_s, u"S70"_s, u"MF0"_s, u"S20"_s, u"RF80"_s}, 55);
    Label4 = Label("Label4", "授权码：", 28, 96);
    AuthCodeEdit = FormBuilder::Edit(this, "AuthCodeEdit", u""_s, 96, 96, 129);
    AuthCodeEdit->setEchoMode(QLineEdit::Password);
    lbl1 = Label("lbl1", "工作扇区：", 20, 136);
    edtWorkSector = FormBuilder::Edit(this, "edtWorkSector", u""_s, 96, 133, 129);
    OKBtn = FormBuilder::Button(this, "OKBtn", u"确定"_s, 42, 172, 73, 23);
    OKBtn->setDefault(true);
    CancelBtn = FormBuilder::Button(this, "CancelBtn", u"取消"_s, 154, 172, 73, 23);

    // The OK result is set before the handler runs, so the dialog closes even when it fails.
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        setResult(QDialog::Accepted);
        MessageDialog::Guarded([this] { OKBtnClick(); });
        done(QDialog::Accepted);
    });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
    // Comes last because it fills the widgets created above.
    FormCreate();
}

void TOptionForm::FormCreate() {
    AuthCodeEdit->setText(QString::fromStdString(LockOption->AuthCode));
    // Items match without regard to case; a value not among them leaves no selection.
    const auto Select = [](QComboBox* List, const std::string& Value) {
        // findText gives -1 for no match, and setCurrentIndex(-1) clears the selection. A stored
        // "mf1" selects MF1; a stored "COM9" selects nothing, and currentText is then empty.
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
    // The three fields above are already changed in memory here; text that is not an integer
    // throws before Save is reached, so the file is not written.
    if (!TryStrToInt(Sector, LockOption->WorkSector))
        throw EConvertError("'" + Sector + "' is not a valid integer value");
    LockOption->Save();
    MessageDialog::Show(u"请重新启动程序,以启用设置的参数！"_s, MessageDialog::TIcon::Information);
}

void TOptionForm::CancelBtnClick() {
    reject();
}

void ShowOptionForm() {
    TOptionForm Form;
    // Blocks until the dialog is closed, so the form can live on the stack.
    Form.exec();
}

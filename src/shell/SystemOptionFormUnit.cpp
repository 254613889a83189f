/*
 * Builds a dialog with one line edit for each setting that may be changed and a read-only label
 * for each fixed one. The edits are filled once, on construction, and kept by key in Fields, from
 * which Save later collects the values. OK closes the dialog only when Save returns true, so after
 * a refusal the typed text is still there to correct.
 */
#include "shell/SystemOptionFormUnit.h"

#include "config/SysOptionUnit.h"
#include "config/SystemSettings.h"
#include "platform/qt/MessageDialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

// AOptions is kept by reference and used again in Save, so it must outlive the dialog.
TSystemOptionForm::TSystemOptionForm(const TSysOption& AOptions, TInterfaceKind AKind,
                                     QWidget* Owner)
    : QDialog(Owner), Options(AOptions), Kind(AKind) {
    setObjectName("SystemOptionForm");
    setWindowTitle(u"系统设置"_s);
    auto* Layout = new QVBoxLayout(this);

    auto* Editable = new QGroupBox(
        u"在此修改（写入 %1，重新启动程序后生效）"_s.arg(QString::fromStdString(Options.FileName)),
        this);
    auto* Form = new QFormLayout(Editable);
    const auto Values = ReadSystemSettings(Options, Kind);
    for (const auto& Setting : EditableSystemSettings(Kind)) {
        // Each key listed as editable must also be among the values read: at() throws on a missing
        // one, and the dialog is then not built.
        auto* Edit = new QLineEdit(QString::fromStdString(Values.at(Setting.Key)), Editable);
        Edit->setObjectName(Setting.Key);
        Edit->setToolTip(QString::fromUtf8(Setting.Takes));
        Form->addRow(QString::fromUtf8(Setting.Label) + u" ("_s + QString::fromUtf8(Setting.Key) +
                         u")："_s,
                     Edit);
        // The group box owns the edit as its parent; Fields only points to it.
        Fields[Setting.Key] = Edit;
    }
    Layout->addWidget(Editable);

    auto* Fixed = new QGroupBox(
        u"只读：由系统管理员在 %1 中设定"_s.arg(QString::fromStdString(Options.RootKeysFile())),
        this);
    auto* Shown = new QFormLayout(Fixed);
    for (const auto& Setting : FixedSystemSettings(Options)) {
        auto* Value = new QLabel(
            Setting.Value.empty() ? u"（未设）"_s : QString::fromStdString(Setting.Value), Fixed);
        Value->setObjectName(QString::fromStdString(Setting.Key));
        Value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        Value->setWordWrap(true);
        Shown->addRow(QString::fromStdString(Setting.Key) + u"："_s, Value);
    }
    Layout->addWidget(Fixed);

    auto* Buttons = new QHBoxLayout;
    Buttons->addStretch();
    OKBtn = new QPushButton(u"确定"_s, this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(u"取消"_s, this);
    CancelBtn->setObjectName("CancelBtn");
    Buttons->addWidget(OKBtn);
    Buttons->addWidget(CancelBtn);
    Layout->addLayout(Buttons);
    connect(OKBtn, &QPushButton::clicked, this, [this] {
        if (Save())
            accept();
    });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

bool TSystemOptionForm::Save() {
    std::map<std::string, std::string> Values;
    // Every field is passed on, changed or not, without outer spaces: " 8080 " goes as "8080", and
    // a field of spaces alone as an empty string.
    for (const auto& [Key, Edit] : Fields)
        Values[Key] = Edit->text().trimmed().toStdString();
    try {
        SaveSystemSettings(Options, Kind, Values);
    } catch (const std::invalid_argument& Refused) {
        // This handler has to precede the general one, which would also catch invalid_argument;
        // only here is the user told that nothing was saved.
        MessageDialog::ShowError(QString::fromStdString(Refused.what()) + u"。未保存任何设置。"_s);
        return false;
    } catch (const std::exception& Failed) {
        // Other failures show their own message alone, with no word on what was written.
        MessageDialog::ShowError(QString::fromStdString(Failed.what()));
        return false;
    }
    MessageDialog::Show(u"设置已保存，请重新启动程序以启用设置的参数。"_s,
                        MessageDialog::TIcon::Information);
    return true;
}

#pragma once

#include "config/InterfaceKind.h"

#include <QDialog>
#include <map>
#include <string>

class QLineEdit;
class QPushButton;
class TSysOption;

// 系统设置: the settings hotel IT changes (ports, the key link, the status page, the desk's name,
// retention, the encoder's wait), each checked before anything is written, and beside them, to be
// read, what root's file decides. Saved settings apply once the program starts again.
class TSystemOptionForm : public QDialog {
    Q_OBJECT
public:
    TSystemOptionForm(const TSysOption& Options, TInterfaceKind Kind, QWidget* Owner);

    std::map<std::string, QLineEdit*> Fields; // by key
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    // Checks and writes the fields; true when saved (the dialog then closes).
    bool Save();

private:
    const TSysOption& Options;
    const TInterfaceKind Kind;
};

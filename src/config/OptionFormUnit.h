#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Edits the lock options: encoder port, card type, authorization code and work sector.
class TOptionForm : public QDialog {
    Q_OBJECT
public:
    explicit TOptionForm(QWidget* Owner = nullptr);

    QLabel* Label3;
    QComboBox* PortNameCmb;
    QLabel* Label2;
    QComboBox* LockTypeNameCmb;
    QLabel* Label4;
    QLineEdit* AuthCodeEdit;
    QLabel* lbl1;
    QLineEdit* edtWorkSector;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

    void OKBtnClick();
    void CancelBtnClick();

private:
    void FormCreate();
};

// Shows the dialog modally without an owner; the Level V3 driver's ShowOptionDialog.
void ShowOptionForm();

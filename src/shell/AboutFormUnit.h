/*
 * Declares a modal about box whose widget pointers are set in the constructor and owned by the
 * dialog through Qt's parent-child mechanism.
 */
#pragma once

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    // Title: the interface kind's title.
    TAboutForm(QWidget* Owner, const QString& Title);

    QLabel* Image1;
    QLabel* lblAppTitle;
    QLabel* lblVersion;
    QLabel* Label3;
    QLabel* Label4;
    QPlainTextEdit* mmo;
    QPushButton* btnOK;
};

void ShowAbout(const QString& Title);

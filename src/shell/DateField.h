#pragma once

#include <QDateEdit>

class QKeyEvent;

// A date field a clerk can type into as a date is written ("2024-03-05", "20240305"): the
// separator typed after a part that filled itself (and so already moved on) is not taken as a
// step to the part after next.
class TDateField : public QDateEdit {
public:
    TDateField(const QDate& Date, QWidget* Parent);

protected:
    void keyPressEvent(QKeyEvent* Event) override;

private:
    bool MovedOn = false; // the last digit filled its part and moved to the next
};

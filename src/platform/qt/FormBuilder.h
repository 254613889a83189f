#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Controls placed at fixed positions, named as the form's documents name them.
namespace FormBuilder {

QLabel* Label(QWidget* Parent, const char* Name, const QString& Text, int X, int Y);
QLineEdit* Edit(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int Width,
                int Height = 21);
// Not a default button unless the form says so.
QPushButton* Button(QWidget* Parent, const char* Name, const QString& Text, int X, int Y,
                    int Width = 75, int Height = 25);

} // namespace FormBuilder

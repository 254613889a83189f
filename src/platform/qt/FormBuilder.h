#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QDialog;
class QWidget;

// Controls placed at fixed positions, named as the form's documents name them.
namespace FormBuilder {

// A fixed-size dialog with its object name, caption and the dialogs' font, 宋体 of 12 pixels.
void Dialog(QDialog* Form, const char* Name, const QString& Caption, int Width, int Height);

QLabel* Label(QWidget* Parent, const char* Name, const QString& Text, int X, int Y);
QLineEdit* Edit(QWidget* Parent, const char* Name, const QString& Text, int X, int Y, int Width,
                int Height = 21);
// Not a default button unless the form says so.
QPushButton* Button(QWidget* Parent, const char* Name, const QString& Text, int X, int Y,
                    int Width = 75, int Height = 25);

// Widens every edit of Form whose text does not fit (its position stays; the form grows when a
// control would reach past its edge): sizes made for another font must not cut a text.
void FitTexts(QWidget* Form);

} // namespace FormBuilder

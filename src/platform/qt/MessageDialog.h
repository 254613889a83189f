#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QMessageBox;
class QWidget;

// Every message the program shows goes through here: a modal box with an OK button. Tests switch
// to recording, so no dialog flow waits for a person.
namespace MessageDialog {

enum class TIcon { None, Information, Error };

// Caption "提示".
void Show(const QString& Text, TIcon Icon = TIcon::Information);
// The standard error box: the application's title as caption, the error icon.
void ShowError(const QString& Text);
void ShowError(const std::exception& Error);

// Runs Action; an exception it throws reaches the standard error box instead of the caller.
void Guarded(const std::function<void()>& Action);

struct TShown {
    QString Caption;
    QString Text;
    TIcon Icon;
};

// While recording, boxes are kept instead of shown.
void StartRecording();
void StopRecording();
std::vector<TShown> TakeRecorded();
// The box a message is shown in.
std::unique_ptr<QMessageBox> MakeBox(const TShown& Message);

// Without an operator (shutdown by a signal) boxes go to standard error instead.
void SetUnattended(bool Unattended);

} // namespace MessageDialog

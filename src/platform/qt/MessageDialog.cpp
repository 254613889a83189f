/*
 * Routes every message through Present, which keeps it in a list, prints it or opens a modal box.
 * Recording is tested first, so it wins over the unattended setting. Both switches hold for the
 * whole process until they are changed.
 */
#include "platform/qt/MessageDialog.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <utility>

namespace MessageDialog {

namespace {

bool Recording = false;
bool NoOperator = false;
std::vector<TShown> Recorded;

void Present(const QString& Caption, const QString& Text, TIcon Icon) {
    if (Recording) {
        Recorded.push_back({Caption, Text, Icon});
        return;
    }
    if (NoOperator) {
        std::fprintf(stderr, "%s: %s\n", Caption.toUtf8().constData(), Text.toUtf8().constData());
        return;
    }
    // Blocks the caller until the box is closed, while a nested event loop keeps handling events;
    // the box is deleted at the end of this statement.
    MakeBox({Caption, Text, Icon})->exec();
}

} // namespace

std::unique_ptr<QMessageBox> MakeBox(const TShown& Message) {
    return std::make_unique<QMessageBox>(
        Message.Icon == TIcon::Error         ? QMessageBox::Critical
        : Message.Icon == TIcon::Information ? QMessageBox::Information
                                             : QMessageBox::NoIcon,
        Message.Caption, Message.Text, QMessageBox::Ok, QApplication::activeWindow());
}

void Show(const QString& Text, TIcon Icon) {
    Present(QStringLiteral("提示"), Text, Icon);
}

void ShowError(const QString& Text) {
    Present(QGuiApplication::applicationDisplayName(), Text, TIcon::Error);
}

void ShowError(const std::exception& Error) {
    ShowError(QString::fromUtf8(Error.what()));
}

// Only exceptions derived from std::exception are shown; anything else still reaches the caller.
void Guarded(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const std::exception& Error) {
        ShowError(Error);
    }
}

void StartRecording() {
    Recording = true;
    Recorded.clear();
}

// The list is kept, so it can still be taken after recording has stopped.
void StopRecording() {
    Recording = false;
}

std::vector<TShown> TakeRecorded() {
    return std::exchange(Recorded, {});
}

void SetUnattended(bool Unattended) {
    NoOperator = Unattended;
}

} // namespace MessageDialog

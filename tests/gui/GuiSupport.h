#pragma once

#include "../unit/TestSupport.h"

#include <QApplication>
#include <QFont>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

class TOption;
class TSysOption;
class TLogFile;
class TDoorlockRecordManager;

// The globals the forms read, in a temporary program directory, with message boxes recorded.
class TShellFixture {
public:
    TShellFixture();
    ~TShellFixture();

    TTempDir Dir;
    std::unique_ptr<TSysOption> Sys;
    std::unique_ptr<TOption> Lock;
    std::unique_ptr<TLogFile> Log;
    std::unique_ptr<TDoorlockRecordManager> Store;
};

// Runs Act on the next modal dialog once it is open (while the caller's exec() waits).
void WhenModal(std::function<void(QWidget*)> Act);

// The named child of Window; fails the test when it is missing.
template <class T> T* Child(QWidget* Window, const char* Name) {
    T* Found = Window ? Window->findChild<T*>(Name) : nullptr;
    if (!Found)
        ADD_FAILURE() << "no " << Name;
    return Found;
}

// One text a window shows a person, with the font it is drawn in.
struct TShownText {
    QString Where; // object name or kind of widget, for the failure message
    QString Text;
    QFont Font;
};
// Every text Window shows: its title, menus, labels, buttons, edits, combo box items, text boxes,
// tabs, table headers and cells.
std::vector<TShownText> ShownTexts(QWidget* Window);
// The characters of Text that Font (with its fallbacks) has no glyph for; control characters
// are not drawn and never count.
QString MissingGlyphs(const QString& Text, const QFont& Font);

// Every label, edit, button, check box and combo box of Window whose text does not fit its size,
// as "name: text".
std::vector<std::string> CutTexts(QWidget* Window);

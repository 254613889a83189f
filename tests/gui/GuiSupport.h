#pragma once

#include "../unit/TestSupport.h"

#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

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

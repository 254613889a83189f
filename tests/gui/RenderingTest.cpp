// What a person sees: every text of every window and dialog has glyphs in the font it is drawn
// with, so a missing Chinese font fails here instead of showing empty boxes.
#include "GuiSupport.h"

#include "config/OptionFormUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/DoorlockTestFormUnit.h"
#include "devices/HandTestFormUnit.h"
#include "devices/MemberTestFormUnit.h"
#include "platform/TcpServer.h"
#include "platform/qt/MessageDialog.h"
#include "shell/AboutFormUnit.h"
#include "shell/ChangePasswordFormUnit.h"
#include "shell/CheckPasswordFormUnit.h"
#include "shell/IssueRecordsFormUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/SystemOptionFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QLineEdit>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace {

const TInterfaceKind AllKinds[] = {TInterfaceKind::DoorLock, TInterfaceKind::Police,
                                   TInterfaceKind::Member, TInterfaceKind::Hand};

class RenderingTest : public testing::Test, public TShellFixture {
protected:
    // EveryMessage relies on this differing from the "wrong" it types.
    RenderingTest() { Sys->Password = "admin"; }

    // Each window and dialog of the program, made for one use.
    std::vector<std::unique_ptr<QWidget>> EveryWindow() {
        // Sixteen windows: a main window and an about box for each of the four kinds, whose titles
        // differ, and eight more that are made once. The caller owns them through the vector.
        std::vector<std::unique_ptr<QWidget>> Windows;
        for (TInterfaceKind Kind : AllKinds) {
            Windows.push_back(std::make_unique<TMainForm>(Kind));
            Windows.push_back(
                std::make_unique<TAboutForm>(nullptr, QString::fromUtf8(KindInfo(Kind).Title)));
        }
        Windows.push_back(std::make_unique<TCheckPasswordForm>(nullptr));
        Windows.push_back(std::make_unique<TChangePasswordForm>(nullptr));
        Windows.push_back(std::make_unique<TOptionForm>());
        Windows.push_back(
            std::make_unique<TSystemOptionForm>(*Sys, TInterfaceKind::DoorLock, nullptr));
        Windows.push_back(std::make_unique<TDoorlockTestForm>());
        Windows.push_back(std::make_unique<THandTestForm>());
        Windows.push_back(std::make_unique<TMemberTestForm>());
        // The reader captures this, so the window must not outlive the fixture.
        Windows.push_back(
            std::make_unique<TIssueRecordsForm>([this] { return Store->OpenReader(); }));
        return Windows;
    }

    // Every message box the program's own flows show.
    std::vector<MessageDialog::TShown> EveryMessage() {
        // Drops boxes recorded earlier, so that the count in the test covers only the flows below.
        MessageDialog::TakeRecorded();
        // Keeps a port occupied, so that the main window built on it fails to bind and reports it.
        TTcpServer Taken([](TTcpConnection&) {});
        Taken.Open(0);
        Sys->DoorlockPortNo = Taken.Port();
        { TMainForm BindFails(TInterfaceKind::DoorLock); }
        TCheckPasswordForm Check(nullptr);
        Check.edtPswd->setText("wrong");
        Check.btnOKClick();
        TChangePasswordForm Change(nullptr);
        // First two passwords that differ, then two that match: the form answers either case with
        // a box.
        Change.edtPswd->setText("one");
        Change.edtConfirmPswd->setText("other");
        Change.btnOKClick();
        Change.edtConfirmPswd->setText("one");
        Change.btnOKClick();
        TOptionForm Options;
        Options.OKBtnClick();
        TSystemOptionForm Settings(*Sys, TInterfaceKind::DoorLock, nullptr);
        // "x" is no port number, so Save has something to complain of. at() throws if the field is
        // gone, where [] would add a null entry and crash.
        Settings.Fields.at("StatusPort")->setText("x");
        Settings.Save();
        return MessageDialog::TakeRecorded();
    }
};

} // namespace

TEST_F(RenderingTest, EveryTextHasGlyphsInItsFont) {
    // The loop keeps the returned vector alive, so all windows exist until the last one has been
    // checked.
    for (const auto& Window : EveryWindow()) {
        Window->show();
        const auto Texts = ShownTexts(Window.get());
        // Without this, a window that yields no texts would pass with nothing checked.
        EXPECT_FALSE(Texts.empty());
        for (const auto& Shown : Texts)
            EXPECT_EQ(MissingGlyphs(Shown.Text, Shown.Font).toStdString(), "")
                << Window->objectName().toStdString() << "/" << Shown.Where.toStdString() << " in "
                << Shown.Font.family().toStdString() << ": " << Shown.Text.toStdString();
    }
}

TEST_F(RenderingTest, EveryMessageBoxHasGlyphsInItsFont) {
    const auto Messages = EveryMessage();
    // One box from the taken port, one from the wrong password, two from the password change, one
    // from the options and one from the settings. A flow that falls silent would otherwise go
    // unnoticed.
    EXPECT_EQ(Messages.size(), 6u);
    for (const auto& Message : Messages) {
        // The flows left only a record of each message, so the box is built again from it to get
        // at its fonts.
        const auto Box = MessageDialog::MakeBox(Message);
        Box->show();
        for (const auto& Shown : ShownTexts(Box.get()))
            EXPECT_EQ(MissingGlyphs(Shown.Text, Shown.Font).toStdString(), "")
                << Shown.Where.toStdString() << " in " << Shown.Font.family().toStdString() << ": "
                << Shown.Text.toStdString();
    }
}

TEST_F(RenderingTest, EveryControlShowsItsWholeText) {
    for (const auto& Window : EveryWindow()) {
        // Qt lays a window out when it is shown, and whether a text is cut depends on the sizes
        // that gives.
        Window->show();
        // ADD_FAILURE does not stop the test, so one run lists each cut text of all windows.
        for (const auto& Cut : CutTexts(Window.get()))
            ADD_FAILURE() << Window->objectName().toStdString() << "/" << Cut;
    }
}

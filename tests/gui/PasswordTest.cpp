/*
 * Drives the password prompt and the change dialog through their real widgets. Both dialogs run
 * modally and block their caller, so each helper arms a callback with WhenModal first and only
 * then opens the dialog; the callback types, presses and, where needed, cancels. The tests then
 * compare three places where a result shows: the recorded message boxes, Sys->Password in memory
 * and Option.ini on disk.
 */
#include "GuiSupport.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/MessageDialog.h"
#include "shell/ChangePasswordFormUnit.h"
#include "shell/CheckPasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class PasswordTest : public testing::Test, public TShellFixture {
protected:
    // Types each input in turn into the prompt and presses OK; cancels after the last.
    bool Prompt(std::vector<QString> Inputs, bool CancelAtEnd = true) {
        Remaining = std::move(Inputs);
        // Step is a member, not a local, because the callback handles one try and then hands
        // itself to WhenModal for the next. With {"wrong", "secret"} it runs twice: the first run
        // arms the second.
        Step = [this, CancelAtEnd](QWidget* Dialog) {
            // Reached with the dialog still open and nothing left to type, at once for an empty
            // list. Without the cancel the modal call would not return.
            if (Remaining.empty()) {
                if (CancelAtEnd)
                    Child<QPushButton>(Dialog, "btnCancel")->click();
                return;
            }
            Child<QLineEdit>(Dialog, "edtPswd")->setText(Remaining.front());
            Remaining.erase(Remaining.begin());
            Child<QPushButton>(Dialog, "btnOK")->click();
            // A refused try leaves the dialog open and needs another step; an accepted one closes
            // it, and a step armed then would have no dialog to act on.
            if (Dialog->isVisible())
                WhenModal(Step);
        };
        WhenModal(Step);
        return CheckPassword();
    }
    std::vector<QString> Remaining;
    std::function<void(QWidget*)> Step;

    void Change(const QString& Password, const QString& Confirm, bool CancelAfter) {
        WhenModal([=](QWidget* Dialog) {
            Child<QLineEdit>(Dialog, "edtPswd")->setText(Password);
            Child<QLineEdit>(Dialog, "edtConfirmPswd")->setText(Confirm);
            // Return in the second field, not a click on OK, so the keyboard path is covered too.
            QTest::keyClick(Child<QLineEdit>(Dialog, "edtConfirmPswd"), Qt::Key_Return);
            // Needed where the change is refused or cannot be saved: the dialog stays up and
            // ChangePassword would go on waiting.
            if (CancelAfter && Dialog->isVisible())
                QTest::keyClick(Dialog, Qt::Key_Escape);
        });
        ChangePassword();
    }
    static std::vector<QString> Texts(const std::vector<MessageDialog::TShown>& Shown) {
        std::vector<QString> Result;
        for (const auto& Box : Shown)
            Result.push_back(Box.Text);
        return Result;
    }
};

} // namespace

TEST_F(PasswordTest, PromptAcceptsOnlyThePasswordAndAnyNumberOfTries) {
    Sys->Password = AdminPassword::Hash("secret");
    EXPECT_TRUE(Prompt({"wrong", "Secret", "  secret \t"}));
    const auto Shown = MessageDialog::TakeRecorded();
    // Three tries, two boxes: "wrong" and "Secret" are refused, the latter by its case, while the
    // spaces and tab around "secret" are dropped before comparing.
    ASSERT_EQ(Shown.size(), 2u);
    EXPECT_EQ(Shown[0].Text, "密码错误 ！");
    EXPECT_EQ(Shown[0].Caption, "提示");
    EXPECT_EQ(Shown[0].Icon, MessageDialog::TIcon::Error);
    EXPECT_FALSE(Prompt({}));
    EXPECT_FALSE(Prompt({"wrong"}));
}

TEST_F(PasswordTest, LegacyPlainPasswordsAndBrokenHashes) {
    Sys->Password = "Plain Text";
    EXPECT_FALSE(Prompt({"plain text"}));
    // A failed try must not convert the stored text; only a match does.
    EXPECT_EQ(Sys->Password, "Plain Text");
    EXPECT_TRUE(Prompt({" Plain Text "}));
    // Its first successful use replaces it by its hash, in memory and in the file.
    EXPECT_TRUE(AdminPassword::IsHashed(Sys->Password));
    EXPECT_NE(ReadBytes(Sys->FileName).find("Password=$argon2id$"), std::string::npos);
    EXPECT_TRUE(Prompt({"Plain Text"}));
    // Has the prefix of a hash but not its full form. Typing the very same text must fail as well,
    // so a broken hash never falls back to plain comparison.
    Sys->Password = "$argon2id$v=19$m=65536,t=2,p=1$truncated";
    EXPECT_FALSE(Prompt({"", "x", "$argon2id$v=19$m=65536,t=2,p=1$truncated"}));
}

TEST_F(PasswordTest, WithoutAPasswordThePromptSaysHowToSetOne) {
    Sys->Password.clear();
    WhenModal([](QWidget* Dialog) {
        EXPECT_TRUE(Child<QLabel>(Dialog, "lblNotSet")->isVisible());
        EXPECT_TRUE(Child<QLabel>(Dialog, "lblNotSet")->text().contains("velahostra-setup"));
        EXPECT_FALSE(Child<QPushButton>(Dialog, "btnOK")->isEnabled());
        // Closes the prompt so that CheckPassword can return; OK is disabled and offers no way
        // out.
        QTest::keyClick(Dialog, Qt::Key_Escape);
    });
    EXPECT_FALSE(CheckPassword());
}

TEST_F(PasswordTest, MismatchedNewPasswordsWriteNothing) {
    Sys->Password = "old";
    Change("one", "two", true);
    EXPECT_EQ(Texts(MessageDialog::TakeRecorded()),
              std::vector<QString>{"您两次输入的密码不一致，请重新输入！"});
    EXPECT_EQ(Sys->Password, "old");
    // The fixture starts without this file, so its absence shows that no save was attempted.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("Option.ini")));
}

TEST_F(PasswordTest, ChangingReplacesAPlainPasswordWithItsHashAndWritesEveryKey) {
    WriteBytes(Dir.File("Option.ini"), "[SysOption]\r\nPassword=old\r\n[DoorlockOption]\r\n"
                                       "AuthCode=12345678\r\n");
    Sys->Load();
    // The two entries differ only in outer spaces and count as equal; the inner space is kept, as
    // the last prompt with "new one" shows.
    Change(" new one ", "new one", false);
    EXPECT_EQ(Texts(MessageDialog::TakeRecorded()), std::vector<QString>{"管理员密码更改成功！"});
    // A second object reads the file afresh, so the check rests on what was written and not on
    // what Sys holds in memory.
    TSysOption Saved(Dir.File("Option.ini"));
    Saved.Load();
    EXPECT_TRUE(AdminPassword::IsHashed(Saved.Password));
    const std::string File = ReadBytes(Dir.File("Option.ini"));
    for (const char* Key :
         {"Password=$argon2id$", "DoorlockPortNo=", "HandPortNo=", "PolicePortNo=", "MemberPortNo=",
          "ScanPortNo=", "WriteLog=1", "DelayMinutes=", "DelayMinutes2=", "UseNativeDoorlockDb=0",
          "SaveDoorlockRecord=0", "AutoReadDoorCard=0", "PmsServer=127.0.0.1", "PmsServerPort=9873",
          "AuthCode=12345678"})
        EXPECT_NE(File.find(Key), std::string::npos) << Key;
    EXPECT_FALSE(Prompt({"old"}));
    EXPECT_TRUE(Prompt({"new one"}));
}

TEST_F(PasswordTest, AnEmptyPasswordIsStoredHashed) {
    Sys->Password = "old";
    // Both entries trim to nothing. The stored hash makes this an empty password that can be
    // entered, unlike a cleared Sys->Password, which disables OK.
    Change("", "  ", false);
    EXPECT_TRUE(AdminPassword::IsHashed(Sys->Password));
    EXPECT_TRUE(Prompt({""}));
}

TEST_F(PasswordTest, AFailedSaveKeepsTheDialogOpenAndTheNewPasswordInForce) {
    Sys->Password = "old";
    // A directory under the file's name stops the write even for root, whom permission bits would
    // not stop.
    std::filesystem::create_directory(Dir.File("Option.ini")); // cannot be written
    Change("new", "new", true);
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Icon, MessageDialog::TIcon::Error);
    EXPECT_TRUE(Shown[0].Text.contains("Option.ini"));
    // The new password is set in memory although the save failed, so it holds for as long as the
    // program runs.
    EXPECT_TRUE(AdminPassword::Matches(Sys->Password, "new"));
}

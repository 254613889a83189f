/*
 * Drives the Qt dialogs and the main window inside the test process: a test writes Option.ini or
 * the simulator's settings, builds a form, sets its widgets and clicks. The results are then read
 * where they end up, in the option objects, the file's bytes, the simulated lock library's
 * journal, the card records or the messages MessageDialog recorded. Forms find their device
 * through global pointers such as Doorlock and HandDevice, which the tests aim at objects they own
 * and the fixtures reset afterwards. A handler for a modal dialog has to be set with WhenModal
 * before the action that opens it, as the action does not return until the dialog closes.
 */
#include "GuiSupport.h"

#include "config/LogFileUnit.h"
#include "config/OptionFormUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "devices/DoorlockTestFormUnit.h"
#include "devices/HandTestFormUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "devices/MemberTestFormUnit.h"
#include "platform/AnsiText.h"
#include "platform/qt/MessageDialog.h"
#include "shell/MainFormUnit.h"
#include "shell/SystemOptionFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> JournalOf(const TTempDir& Dir) {
    return ReadLines(Dir.File("LevelLockSim.journal"));
}

class OptionFormTest : public testing::Test, public TShellFixture {
protected:
    // Call this before building a TOptionForm: the form's boxes show what Lock holds when the form
    // is made.
    void Load(const std::string& Ini) {
        WriteBytes(Dir.File("Option.ini"), Ini);
        Lock->Load();
    }
};

class DoorlockTestFormTest : public testing::Test, public TShellFixture {
protected:
    // Owns the driver; the global Doorlock is a plain pointer to it.
    std::unique_ptr<TLevelDoorlock> Driver;
    // Holds the time at 14:00 on 1 March 2024, so the stay times the form proposes, and the
    // journal and records made from them, can be compared as fixed text.
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 14)};

    // The library is copied first because the driver is given the copy's path, beside the settings
    // and journal the tests use. The database has to exist before Store opens it; a failure there
    // ends SetUp and the test body is skipped. SaveDoorlockRecord is on so that issuing a card
    // leaves a row for Records().
    void SetUp() override {
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
        Driver = std::make_unique<TLevelDoorlock>(*Lock, *Log, Dir.File("libLevelLock.so"));
        Doorlock = Driver.get();
        ASSERT_EQ(CreateClientDatabase(Store->DatabasePath), "");
        Store->Open();
        Sys->SaveDoorlockRecord = true;
    }
    // Runs before the fixture's members are destroyed, so Doorlock is cleared while Driver still
    // exists.
    void TearDown() override { Doorlock = nullptr; }
    // Replaces the whole settings file, so settings from an earlier call are gone. It works with
    // the port already open: the next card operation goes by the new content.
    void Encoder(const std::string& Settings) {
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
    }
    // Gives the first issue in the journal, or an empty string when no card was issued, which the
    // refusal tests rely on. A second issue in the same test would not be seen here.
    std::string IssuedLine() {
        for (const auto& Line : JournalOf(Dir))
            if (Line.rfind("LV3_IssueGuestCard", 0) == 0)
                return Line;
        return "";
    }
    // Queries the database file itself and not the record manager, so a row counts only once it is
    // really stored. There is no ordering, which is enough for tests that expect one row at most.
    TRows Records() {
        return QueryRows(Store->DatabasePath,
                         "select RegisterId, CardNo, RoomNo, GuestName, "
                         "LastCheckInTime, CheckInTime from T_IssueCardRecord");
    }
};

} // namespace

// The file is compared whole, so this also checks that Password and DelayMinutes keep their values
// and places and that the lines keep their CR LF endings.
TEST_F(OptionFormTest, OkStoresTheFourKeysBesideTheSystemOptions) {
    Load("[SysOption]\r\nPassword=keep\r\n[DoorlockOption]\r\nDelayMinutes=30\r\n"
         "PortName=COM3\r\nAuthCode=11112222\r\nLockTypeName=S70\r\nWorkSector=4\r\n");
    TOptionForm Form;
    EXPECT_EQ(Form.windowTitle(), "LevelV3门锁接口配置");
    EXPECT_EQ(Form.PortNameCmb->currentText(), "COM3");
    EXPECT_EQ(Form.LockTypeNameCmb->currentText(), "S70");
    EXPECT_EQ(Form.AuthCodeEdit->text(), "11112222");
    EXPECT_EQ(Form.AuthCodeEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Form.edtWorkSector->text(), "4");
    Form.PortNameCmb->setCurrentText("USB");
    Form.LockTypeNameCmb->setCurrentText("RF80");
    Form.AuthCodeEdit->setText("99998888");
    Form.edtWorkSector->setText("7");
    Form.OKBtn->click();
    EXPECT_EQ(Form.result(), QDialog::Accepted);
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Text, "请重新启动程序,以启用设置的参数！");
    EXPECT_EQ(ReadBytes(Dir.File("Option.ini")),
              "[SysOption]\r\nPassword=keep\r\n[DoorlockOption]\r\nDelayMinutes=30\r\n"
              "PortName=USB\r\nAuthCode=99998888\r\nLockTypeName=RF80\r\nWorkSector=7\r\n");
    // The code follows the new name at once, without another Load: RF80 gives 9.
    EXPECT_EQ(Lock->LockTypeCode(), 9);
}

TEST_F(OptionFormTest, CancelChangesNothing) {
    Load("[DoorlockOption]\r\nPortName=COM2\r\n");
    // Taken before the form exists, so a write made merely by opening the dialog would show up
    // too.
    const std::string Before = ReadBytes(Dir.File("Option.ini"));
    TOptionForm Form;
    Form.PortNameCmb->setCurrentText("COM5");
    Form.CancelBtn->click();
    EXPECT_EQ(Form.result(), QDialog::Rejected);
    // The options in memory must stay as loaded as well, not just the file.
    EXPECT_EQ(Lock->PortName, "COM2");
    EXPECT_EQ(ReadBytes(Dir.File("Option.ini")), Before);
}

TEST_F(OptionFormTest, ValuesNotAmongTheItems) {
    Load("[DoorlockOption]\r\nLockTypeName=mf1\r\nPortName=COM9\r\n");
    // The code lookup minds case where the combo box does not: mf1 has no code, although the form
    // finds the item MF1 for it.
    EXPECT_EQ(Lock->LockTypeCode(), TOption::UnknownLockTypeCode);
    TOptionForm Form;
    EXPECT_EQ(Form.LockTypeNameCmb->currentText(), "MF1"); // matched without regard to case
    EXPECT_EQ(Form.PortNameCmb->currentIndex(), -1);
    // OK stores what the boxes show, not what was loaded. So mf1 becomes MF1, which has code 5,
    // and COM9, which selected no item, becomes an empty port name.
    Form.OKBtn->click();
    EXPECT_EQ(Lock->LockTypeName, "MF1");
    EXPECT_EQ(Lock->PortName, "");
    EXPECT_EQ(Lock->LockTypeCode(), 5);
}

// The boxes are taken over one after another. Converting abc fails after the code and port have
// reached Lock but before the file is written, so Lock holds COM4 while the file still says COM1.
TEST_F(OptionFormTest, AWorkSectorThatIsNoNumberWritesNothing) {
    Load("[DoorlockOption]\r\nPortName=COM1\r\n");
    const std::string Before = ReadBytes(Dir.File("Option.ini"));
    TOptionForm Form;
    Form.AuthCodeEdit->setText("12121212");
    Form.PortNameCmb->setCurrentText("COM4");
    Form.edtWorkSector->setText("abc");
    Form.OKBtn->click();
    EXPECT_EQ(Form.result(), QDialog::Accepted); // closes all the same
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Icon, MessageDialog::TIcon::Error);
    EXPECT_TRUE(Shown[0].Text.contains("abc"));
    EXPECT_EQ(Lock->AuthCode, "12121212");
    EXPECT_EQ(Lock->PortName, "COM4");
    // The file names no WorkSector, so this is the value Lock had before OK was clicked.
    EXPECT_EQ(Lock->WorkSector, 1);
    EXPECT_EQ(ReadBytes(Dir.File("Option.ini")), Before);
}

TEST_F(DoorlockTestFormTest, TheStayBoxesAndTheInitialCard) {
    TDoorlockTestForm Form;
    EXPECT_EQ(Form.windowTitle(), "测试");
    // One hour before the fixed clock's 14:00; the end of the stay below is two days after it.
    EXPECT_EQ(Form.CheckInDateTimeTxt->text(), "2024-03-01 13:00:00");
    EXPECT_EQ(Form.CheckOutDateTimeTxt->text(), "2024-03-03 14:00:00");
    Form.OpenPortBtn->click();
    // With the 30 minutes applied, the start or end in the journal line would differ from the
    // boxes.
    Sys->DelayMinutes = 30; // not applied by the dialog
    Form.WriteCardBtn->click();
    const std::string Line = IssuedLine();
    // The room box's 000101 reaches the library with 01 put before it, while the record below
    // keeps 000101.
    EXPECT_NE(Line.find("room=01000101"), std::string::npos) << Line;
    EXPECT_NE(Line.find("start=202403011300 end=202403031400"), std::string::npos) << Line;
    // The card number is kept in decimal: 169552957 is 0A1B2C3D in hexadecimal. Both check-in
    // columns get the start of the stay.
    EXPECT_EQ(Records(), (TRows{{"", "169552957", "000101", "Test", "2024-03-01 13:00:00.000",
                                 "2024-03-01 13:00:00.000"}}));
    EXPECT_TRUE(MessageDialog::TakeRecorded().empty());
}

TEST_F(DoorlockTestFormTest, AFailedIssueStillLeavesItsRecord) {
    TDoorlockTestForm Form;
    Form.OpenPortBtn->click();
    // Set after the port is opened, so that opening succeeds and the issue is the step that fails.
    Encoder("FailIssue=84\n");
    Form.WriteCardBtn->click();
    // Card number 0 marks the failed issue; the room, guest and times are stored as for a good
    // one.
    EXPECT_EQ(Records(), (TRows{{"", "0", "000101", "Test", "2024-03-01 13:00:00.000",
                                 "2024-03-01 13:00:00.000"}}));
}

// Unlike an issue the encoder fails, a stay refused here reaches neither the library nor the
// records. The end, 12:00, lies an hour before the proposed start of 13:00.
TEST_F(DoorlockTestFormTest, AStayThatEndsBeforeItStartsShowsWhyAndWritesNothing) {
    TDoorlockTestForm Form;
    Form.OpenPortBtn->click();
    Form.CheckOutDateTimeTxt->setText("2024-03-01 12:00:00");
    Form.WriteCardBtn->click();
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Icon, MessageDialog::TIcon::Error);
    EXPECT_EQ(Shown[0].Text,
              "门卡结束时间 2024-03-01 12:00:00 不晚于开始时间 2024-03-01 13:00:00，未写卡");
    EXPECT_EQ(IssuedLine(), "");
    EXPECT_TRUE(Records().empty());
}

TEST_F(DoorlockTestFormTest, BadBoxesShowTheConversionErrorAndWriteNothing) {
    TDoorlockTestForm Form;
    Form.OpenPortBtn->click();
    Form.CheckOutDateTimeTxt->setText("03/03/2024 14:00:00");
    Form.WriteCardBtn->click();
    // The good date is put back so that the second message can come from the room number alone.
    Form.CheckOutDateTimeTxt->setText("2024-03-03 14:00:00");
    Form.RoomNoTxt->setText("x1");
    // With the native database in use, issuing a card also adds its room to T_Room, so the empty
    // table at the end shows that x1 was turned away before that step.
    Sys->UseNativeDoorlockDb = true;
    Form.IsCopyCheckBox->setChecked(true);
    Form.WriteCardBtn->click();
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 2u);
    EXPECT_TRUE(Shown[0].Text.contains("03/03/2024"));
    EXPECT_TRUE(Shown[1].Text.contains("x1"));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(IssuedLine(), "");
    // A room that is no lock number is refused before anything is stored.
    EXPECT_EQ(QueryRows(Store->DatabasePath, "select RoomNo from T_Room"), TRows{});
}

TEST_F(DoorlockTestFormTest, ReadShowsTheNumberOrZero) {
    TDoorlockTestForm Form;
    Form.OpenPortBtn->click();
    // The simulator's number is hexadecimal and the box shows decimal: 1F is 1 * 16 + 15 = 31.
    Encoder("CardId=1F\n");
    Form.ReadCardBtn->click();
    EXPECT_EQ(Form.CardNoTxt->text(), "31");
    // No card on the encoder; the 31 from the first read must give way to 0 and not stay in the
    // box.
    Encoder("CardPresent=0\n");
    Form.ReadCardBtn->click();
    EXPECT_EQ(Form.CardNoTxt->text(), "0");
    Form.ClosePortBtn->click();
    // Closing the port has to release the library, and nothing may be called after that.
    EXPECT_EQ(JournalOf(Dir).back(), "LV3_FreeSystem");
}

namespace {

// Notes the calls it gets in order and answers the three card operations with a number and a
// failure, so a test can see what the form passes in and what it does with the answer.
class THandDevice : public TBaseHand {
public:
    std::vector<std::string> Calls;
    bool OptionShown = false;
    void ShowOptionDialog() override { OptionShown = true; }
    void Initialize() override { Calls.push_back("Initialize"); }
    void Beep() override { Calls.push_back("Beep"); }
    void Finalize() override { Calls.push_back("Finalize"); }
    bool IssueHand(std::string& HandNo) override { return Call("IssueHand", HandNo); }
    bool ReadHand(std::string& HandNo) override { return Call("ReadHand", HandNo); }
    bool EraseHand(std::string& HandNo) override { return Call("EraseHand", HandNo); }

private:
    bool Call(const char* Name, std::string& HandNo) {
        // The number is noted before H42 overwrites it. The parentheses are needed: Name + ":"
        // would add two char pointers, which does not compile.
        Calls.push_back(Name + (":" + HandNo));
        HandNo = "H42";
        return false;
    }
};

// Notes its calls as text, with the channel last for reads and writes. ReadCard fills in a number
// and password yet reports failure, to show whether the form uses them all the same.
class TMemberDevice : public TBaseMember {
public:
    std::vector<std::string> Calls;
    void Initialize() override { Calls.push_back("Initialize"); }
    void Finalize() override { Calls.push_back("Finalize"); }
    void Beep() override { Calls.push_back("Beep"); }
    bool WriteCard(const std::string& CardNo, const std::string& E1, const std::string& E2,
                   const std::string& E3, int Channel) override {
        // The three E values are joined without a separator, so the text shows whether they are
        // empty but not which of them holds what.
        Calls.push_back("Write " + CardNo + "|" + E1 + E2 + E3 + "|" + std::to_string(Channel));
        return true;
    }
    bool ReadCard(bool ReadFlag, std::string& CardNo, std::string& Password, std::string&,
                  std::string&, std::string&, int Channel) override {
        Calls.push_back("Read " + std::to_string(ReadFlag) + "|" + std::to_string(Channel));
        CardNo = "M5";
        Password = "p";
        return false;
    }
    bool PrintCard(const std::string& Code, const std::string& Text) override {
        Calls.push_back("Print " + Code + "|" + Text);
        return true;
    }
};

class TPoliceDevice : public TBasePolice {
public:
    std::optional<TGuest> Guest;
    // The pointer leads into Guest itself, so it is good only until Guest is reset or this object
    // ends; null means no guest is waiting.
    const TGuest* GetGuest() override { return Guest ? &*Guest : nullptr; }
};

class OtherKindsGuiTest : public testing::Test, public TShellFixture {
protected:
    OtherKindsGuiTest() { Sys->Password = "admin"; }
    // The devices are locals of the test bodies and already gone by now, so the pointers are only
    // cleared, not followed, before the next test.
    ~OtherKindsGuiTest() override {
        HandDevice = nullptr;
        MemberDevice = nullptr;
        PoliceDevice = nullptr;
    }
    // Answers the next modal dialog, taken to be the password prompt. Call it before triggering
    // the action, since trigger() waits inside the prompt.
    static void ConfirmPassword() {
        WhenModal([](QWidget* Dialog) {
            Child<QLineEdit>(Dialog, "edtPswd")->setText("admin");
            Child<QPushButton>(Dialog, "btnOK")->click();
        });
    }
};

} // namespace

TEST_F(OtherKindsGuiTest, HandTestDialog) {
    // Half past midnight on 1 March of a leap year: an hour earlier falls on 29 February at 23:30,
    // so the proposed start crosses both day and month.
    TFixedClock Clock(DateTime::Encode(2024, 3, 1, 0, 30));
    THandDevice Device;
    HandDevice = &Device;
    THandTestForm Form;
    EXPECT_EQ(Form.CheckInDateTimeTxt->text(), "2024-02-29 23:30:00");
    EXPECT_EQ(Form.CheckOutDateTimeTxt->text(), "2024-03-03 00:30:00");
    Form.HandNoTxt->setText("typed");
    for (QPushButton* Button : {Form.OpenPortBtn, Form.beepBtn, Form.WriteCardBtn, Form.ReadCardBtn,
                                Form.EraseCardBtn, Form.ClosePortBtn})
        Button->click();
    // The typed number is not passed on, and neither is the H42 from the call before: the device
    // is handed an empty number on all three operations.
    EXPECT_EQ(Device.Calls, (std::vector<std::string>{"Initialize", "Beep", "IssueHand:",
                                                      "ReadHand:", "EraseHand:", "Finalize"}));
    EXPECT_EQ(Form.HandNoTxt->text(), "H42"); // copied although the read failed
}

TEST_F(OtherKindsGuiTest, MemberTestDialog) {
    TMemberDevice Device;
    MemberDevice = &Device;
    TMemberTestForm Form;
    EXPECT_EQ(Form.ChannelCmb->currentText(), "酒店会员卡");
    EXPECT_EQ(Form.PasswordEdit->echoMode(), QLineEdit::Password);
    Form.CardNoEdit->setText("C1");
    Form.WriteCardBtn->click();
    Form.ChannelCmb->setCurrentIndex(1);
    Form.ReadCardBtn->click();
    // Typing into the box leaves its current index at 1, so the next write still goes out on
    // channel 11.
    Form.ChannelCmb->setEditText("anything");
    Form.WriteCardBtn->click();
    Form.PrintCardBtn->click();
    for (QPushButton* Button : {Form.OpenPortBtn, Form.beepBtn, Form.ClosePortBtn})
        Button->click();
    // The second write carries M5, the number from the read that reported failure, and the print
    // uses its own fixed code and text whatever the boxes hold.
    EXPECT_EQ(Device.Calls,
              (std::vector<std::string>{"Write C1||-1", "Read 0|11", "Write M5||11",
                                        "Print 40264026|\r\n当前消费:100\r\n卡内余额:300",
                                        "Initialize", "Beep", "Finalize"}));
    EXPECT_EQ(Form.CardNoEdit->text(), "M5");
    EXPECT_EQ(Form.PasswordEdit->text(), "p");
}

TEST_F(OtherKindsGuiTest, TestAndOptionActionsReachTheKindsDevice) {
    THandDevice Hand;
    HandDevice = &Hand;
    {
        TMainForm Form(TInterfaceKind::Hand);
        ConfirmPassword();
        Form.OptionAction->trigger();
        EXPECT_TRUE(Hand.OptionShown);
        bool Opened = false;
        // Runs while trigger() below is still waiting, so Opened is set by the time it returns.
        // Closing the dialog is what lets the test go on.
        WhenModal([&Opened](QWidget* Dialog) {
            Opened = Dialog->objectName() == "HandTestForm";
            Dialog->close();
        });
        Form.TestAction->trigger();
        EXPECT_TRUE(Opened);
    }
    TPoliceDevice Police;
    PoliceDevice = &Police;
    TMainForm Form(TInterfaceKind::Police);
    Form.TestAction->trigger();
    // The same window is triggered again with a guest present, so the device is asked anew on each
    // trigger. Gender 0 comes out as SalutationID 1, and x, which is no number, as an error
    // message.
    Police.Guest = TGuest{};
    Police.Guest->GenderID = "0";
    Police.Guest->Name = "王五";
    Form.TestAction->trigger();
    Police.Guest->GenderID = "x";
    Form.TestAction->trigger();
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 3u);
    EXPECT_EQ(Shown[0].Text, "公安设备当前没有待上报的宾客信息。");
    EXPECT_TRUE(Shown[1].Text.startsWith("<Guest><RoomNo></RoomNo>"));
    EXPECT_TRUE(Shown[1].Text.contains("<Name>王五</Name>"));
    EXPECT_TRUE(Shown[1].Text.contains("<SalutationID>1</SalutationID>"));
    EXPECT_EQ(Shown[2].Icon, MessageDialog::TIcon::Error); // the conversion error
}

TEST_F(OtherKindsGuiTest, WithoutADeviceTheActionsDoNothing) {
    for (TInterfaceKind Kind :
         {TInterfaceKind::Police, TInterfaceKind::Member, TInterfaceKind::Hand}) {
        TMainForm Form(Kind);
        Form.TestAction->trigger();
        // Opening the options is behind the password, so an answer is ready should the prompt come
        // up; otherwise trigger() could wait for ever.
        ConfirmPassword();
        Form.OptionAction->trigger();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_TRUE(MessageDialog::TakeRecorded().empty());
}

TEST_F(DoorlockTestFormTest, TheMainWindowReachesBothDialogs) {
    // The driver from SetUp was made without an option dialog, so this one is given
    // ShowOptionForm. It is declared before the main window and therefore outlives it.
    TLevelDoorlock WithDialog(*Lock, *Log, Dir.File("libLevelLock.so"), ShowOptionForm);
    Doorlock = &WithDialog;
    TMainForm Form(TInterfaceKind::DoorLock);
    Sys->Password = "admin";
    QString Seen;
    WhenModal([&Seen](QWidget* Prompt) {
        Child<QLineEdit>(Prompt, "edtPswd")->setText("admin");
        Child<QPushButton>(Prompt, "btnOK")->click();
        // The option dialog opens only after the prompt is accepted, so its handler is set from
        // inside the prompt's, after the click.
        WhenModal([&Seen](QWidget* Dialog) {
            Seen = Dialog->objectName();
            Child<QPushButton>(Dialog, "CancelBtn")->click();
        });
    });
    Form.OptionAction->trigger();
    EXPECT_EQ(Seen, "OptionForm");
    WhenModal([&Seen](QWidget* Dialog) {
        Seen = Dialog->objectName();
        Dialog->close();
    });
    Form.TestAction->trigger();
    EXPECT_EQ(Seen, "DoorlockTestForm");
}

// 系统设置 writes each key it edits into Option.ini with the file's rules (GBK, CR LF, the other
// lines as they were), refuses a value the program could not use (nothing written), and shows
// root's settings with their file and no password.
TEST_F(OptionFormTest, SystemSettingsWriteEachKeyAndRefuseWhatTheProgramCannotUse) {
    const std::string Start = "; 前台\r\n[SysOption]\r\nPassword=keep\r\nDoorlockPortNo=8886\r\n"
                              "AllowedHosts=10.0.0.0/8\r\n[DoorlockOption]\r\nRoomStore=host=db "
                              "password=s3cret dbname=hotel\r\n";
    // The text is UTF-8 in the source and has to be converted, as Option.ini is kept in the ANSI
    // code page.
    WriteBytes(Dir.File("Option.ini"), AnsiText::Utf8ToAnsi(Start));
    // Cleared before Load so that the values come from the test's own Option.ini; the read-back at
    // the end does the same.
    Sys->SystemFileName.clear();
    Sys->Load();
    TSystemOptionForm Form(*Sys, TInterfaceKind::DoorLock, nullptr);
    EXPECT_EQ(Form.Fields.at("DoorlockPortNo")->text(), "8886");
    EXPECT_EQ(Child<QLabel>(&Form, "AllowedHosts")->text(), "10.0.0.0/8");
    // The store's connection text is shown as a label, not an edit box, with the password taken
    // out and the rest left readable.
    const QString Ledger = Child<QLabel>(&Form, "RoomStore")->text();
    EXPECT_FALSE(Ledger.contains("s3cret")) << Ledger.toStdString();
    EXPECT_TRUE(Ledger.contains("dbname=hotel")) << Ledger.toStdString();

    // One bad value per row, with a part of the message it must bring. StatusPort 8886 is a valid
    // port in itself but clashes with the DoorlockPortNo loaded above.
    const struct {
        const char* Key;
        const char* Value;
        const char* Why;
    } Refused[] = {
        {"DoorlockPortNo", "0", "接口端口 (DoorlockPortNo)"},
        {"KeyLinkPort", "70000", "端口须为 0 到 65535 的整数"},
        {"KeyLinkConnect", "pms-only", "须为 主机:端口"},
        {"KeyLinkEncoding", "NO-SUCH-CODE", "系统不认识编码 NO-SUCH-CODE"},
        {"StatusPort", "8886", "端口 8886 已用作接口端口"},
        {"RecordRetentionDays", "-1", "天数须为 0 到 36500 的整数"},
        {"EncoderTimeoutSeconds", "x", "秒数须为 0 到 3600 的整数"},
    };
    for (const auto& Case : Refused) {
        const QString Was = Form.Fields.at(Case.Key)->text();
        Form.Fields.at(Case.Key)->setText(QString::fromUtf8(Case.Value));
        Form.OKBtn->click();
        // Taking the messages also empties the list, so a count of one holds for each case on its
        // own.
        const auto Shown = MessageDialog::TakeRecorded();
        ASSERT_EQ(Shown.size(), 1u) << Case.Key;
        EXPECT_TRUE(Shown[0].Text.contains(QString::fromUtf8(Case.Why)) &&
                    Shown[0].Text.endsWith("未保存任何设置。"))
            << Shown[0].Text.toStdString();
        EXPECT_EQ(ReadBytes(Dir.File("Option.ini")), AnsiText::Utf8ToAnsi(Start)) << Case.Key;
        // The old text goes back so that the next case fails for its own value and the final save
        // starts from good ones.
        Form.Fields.at(Case.Key)->setText(Was);
    }

    // These must be valid together, not just one by one: StatusPort has to differ from the new
    // DoorlockPortNo.
    const std::pair<const char*, const char*> Set[] = {
        {"DoorlockPortNo", "9886"},
        {"KeyLinkPort", "5010"},
        {"KeyLinkConnect", "192.168.1.20:5011"},
        {"KeyLinkEncoding", "GBK"},
        {"StatusPort", "8080"},
        {"DeskName", "前台一"},
        {"RecordRetentionDays", "30"},
        {"EncoderTimeoutSeconds", "20"},
    };
    for (const auto& [Key, Value] : Set)
        Form.Fields.at(Key)->setText(QString::fromUtf8(Value));
    Form.OKBtn->click();
    EXPECT_EQ(Form.result(), QDialog::Accepted);
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Text, "设置已保存，请重新启动程序以启用设置的参数。");
    const std::string Written = ReadBytes(Dir.File("Option.ini"));
    // The length is measured after conversion, since 前台 takes 4 bytes in GBK but 6 in UTF-8. The
    // compared part ends just before DoorlockPortNo, the first line that changes.
    EXPECT_EQ(Written.substr(
                  0, AnsiText::Utf8ToAnsi("; 前台\r\n[SysOption]\r\nPassword=keep\r\n").size()),
              AnsiText::Utf8ToAnsi("; 前台\r\n[SysOption]\r\nPassword=keep\r\n"));
    // The starting file has no DeskName, so this line was added by the save, in the file's
    // encoding.
    EXPECT_NE(Written.find(AnsiText::Utf8ToAnsi("DeskName=前台一\r\n")), std::string::npos);
    EXPECT_NE(Written.find("password=s3cret"), std::string::npos); // root's line kept as it was
    // A fresh object reads the file back, so the checks below cannot pass on values left in Sys.
    TSysOption Read(Dir.File("Option.ini"));
    Read.SystemFileName.clear();
    Read.Load();
    EXPECT_EQ(Read.DoorlockPortNo, 9886);
    EXPECT_EQ(Read.KeyLinkPort, 5010);
    EXPECT_EQ(Read.KeyLinkConnect, "192.168.1.20:5011");
    EXPECT_EQ(Read.KeyLinkEncoding, "GBK");
    EXPECT_EQ(Read.StatusPort, 8080);
    EXPECT_EQ(Read.DeskName, "前台一");
    EXPECT_EQ(Read.RecordRetentionDays, 30);
    EXPECT_EQ(Read.EncoderTimeoutSeconds, 20);
    EXPECT_EQ(Read.Password, "keep");
}

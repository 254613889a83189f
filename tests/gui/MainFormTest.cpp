/*
 * Drives the main window from outside, through TCP clients, triggered actions and modal dialogs,
 * and checks the labels, log lines and message boxes that come of it. A test sets ports and
 * switches in Sys first, then builds a TMainForm, whose constructor tries to open the server, and
 * mostly calls UpdateStatusBar itself before it reads a status label. Some tests point the globals
 * Doorlock or DoorlockRecordManager at a local object and put them back before that object dies.
 * Message boxes are read from a record, which TakeRecorded returns and empties.
 */
#include "GuiSupport.h"

#include "config/AdminPassword.h"
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "handlers/RequestCounts.h"
#include "platform/TcpServer.h"
#include "platform/qt/MessageDialog.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace {

class MainFormTest : public testing::Test, public TShellFixture {
protected:
    // Tests that get past the password prompt type this same word into edtPswd, so the two must
    // change together.
    MainFormTest() { Sys->Password = "admin"; }
};

} // namespace

TEST_F(MainFormTest, EachKindNamesTheWindowAndStartsItsServer) {
    const std::pair<TInterfaceKind, const char*> Kinds[] = {
        {TInterfaceKind::DoorLock, "VelaHostra门锁接口"},
        {TInterfaceKind::Police, "VelaHostra公安接口"},
        {TInterfaceKind::Member, "VelaHostra会员卡接口"},
        {TInterfaceKind::Hand, "VelaHostra手牌接口"},
    };
    for (const auto& [Kind, Title] : Kinds) {
        // The form lives for one round. The application display name is process-wide and outlives
        // it, so the check on it shows that the next constructor replaced the previous kind's
        // title.
        TMainForm Form(Kind);
        EXPECT_EQ(Form.windowTitle(), Title);
        EXPECT_EQ(QGuiApplication::applicationDisplayName(), Title);
        EXPECT_EQ(Form.InfoMemo->toPlainText().toStdString(), KindInfo(Kind).StartLine);
        // ASSERT, because the lines below dereference TCPServer.
        ASSERT_TRUE(Form.TCPServer && Form.TCPServer->Active());
        TTestClient Client(Form.TCPServer->Port()); // listening
        Form.StopServer();
        // Stopping adds its line under the start line; the memo is not cleared.
        EXPECT_EQ(Form.InfoMemo->toPlainText().toStdString(),
                  std::string(KindInfo(Kind).StartLine) + "\n接口监听服务器已经停止。");
    }
    EXPECT_TRUE(MessageDialog::TakeRecorded().empty());
    // One-digit month, day, hour, minute and second must come out padded to two digits.
    EXPECT_EQ(DateTime::DateTimeToStr(DateTime::Encode(2024, 3, 1, 9, 5, 7)),
              "2024-03-01 09:05:07");
}

// A port in use: the window opens, says in Chinese what failed and what to do, and tries again
// until the port is free; the start line stands only once the port listens.
TEST_F(MainFormTest, APortInUseIsSaidInChineseAndTriedAgainUntilItIsFree) {
    // Held by pointer so that reset() can free the port halfway through, while Form is still
    // alive.
    auto Other = std::make_unique<TTcpServer>([](TTcpConnection&) {});
    // Port 0 lets the system choose a free port, so Port() can be read only after Open.
    Other->Open(0);
    const int Port = Other->Port();
    Sys->DoorlockPortNo = Port;
    TMainForm Form(TInterfaceKind::DoorLock);
    // Taking the boxes also empties the record, so the check at the end sees only what the retries
    // added.
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Caption, "VelaHostra门锁接口");
    EXPECT_TRUE(
        Shown[0].Text.startsWith(QStringLiteral("无法在端口 %1 上监听：%2。")
                                     .arg(Port)
                                     .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))))
        << Shown[0].Text.toStdString();
    EXPECT_TRUE(Shown[0].Text.contains("程序每 5 秒重试一次"));
    EXPECT_TRUE(Shown[0].Text.contains("[SysOption]"));
    EXPECT_EQ(Form.InfoMemo->toPlainText(), "");
    EXPECT_FALSE(Form.TCPServer->Active());
    Form.UpdateStatusBar();
    EXPECT_TRUE(Child<QLabel>(&Form, "ServerStatusLabel")->text().endsWith("，每 5 秒重试"));

    Other.reset(); // the port is free again
    // At most 200 waits of 50 ms, 10 s in all, which is twice the 5 s between tries. qWait keeps
    // this thread's event loop running, which a plain sleep would block.
    for (int I = 0; I < 200 && !Form.TCPServer->Active(); ++I)
        QTest::qWait(50);
    ASSERT_TRUE(Form.TCPServer->Active());
    TTestClient Client(Port);
    EXPECT_EQ(Form.InfoMemo->toPlainText(), "门锁接口监听服务器已经启动...");
    // UpdateStatusBar is not called again after the port came free: the window has to have
    // refreshed this label by itself.
    EXPECT_EQ(Child<QLabel>(&Form, "ServerStatusLabel")->text(),
              QStringLiteral("正在端口 %1 监听").arg(Port));
    const auto Lines = LogEntries(Log->FileName());
    // The failed bind may be logged once only, however many tries failed.
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string& Line) {
                                return Line.find("Could not bind") != std::string::npos;
                            }),
              1);
    EXPECT_NE(Lines.back().find("门锁接口监听服务器已经启动..."), std::string::npos);
    EXPECT_TRUE(MessageDialog::TakeRecorded().empty()); // one box, not one per try
}

TEST_F(MainFormTest, TheStatusBarTellsTheServerTheEncoderAndTheNewestRequest) {
    TTcpServer Other([](TTcpConnection&) {});
    Other.Open(0);
    Sys->DoorlockPortNo = Other.Port();
    // Initialize fails on the missing file, which leaves a driver that exists but is not
    // initialised. The encoder label must tell its reason.
    TLevelDoorlock Driver(*Lock, *Log, Dir.File("libLevelLock.so")); // no library there
    Driver.Initialize();
    Doorlock = &Driver;
    {
        TMainForm Taken(TInterfaceKind::DoorLock);
        Taken.UpdateStatusBar();
        // Start and end of the text are compared apart, so whatever stands between them is left
        // open.
        const QString Server = Child<QLabel>(&Taken, "ServerStatusLabel")->text();
        EXPECT_TRUE(Server.startsWith(QStringLiteral("未在端口 %1 监听：").arg(Other.Port())))
            << Server.toStdString();
        // The system's words, in the desk's language.
        EXPECT_TRUE(Server.endsWith(QString::fromLocal8Bit(std::strerror(EADDRINUSE)) +
                                    QStringLiteral("，每 5 秒重试")))
            << Server.toStdString();
        EXPECT_TRUE(Child<QLabel>(&Taken, "ServerStatusLabel")->toolTip().contains("Option.ini"));
        const QString Encoder = Child<QLabel>(&Taken, "EncoderStatusLabel")->text();
        // The text is compared up to the space after 动态库; the detail that follows is left open.
        EXPECT_TRUE(Encoder.startsWith("编码器未初始化：系统初始化失败 无法加载门锁动态库 "))
            << Encoder.toStdString();
        EXPECT_EQ(Child<QLabel>(&Taken, "RequestStatusLabel")->text(), "最近请求：无");
        // Drops the box that the failed bind recorded, so that it is not left for a later reader
        // of the record.
        MessageDialog::TakeRecorded();
    }
    // Driver is a local object, so the global must let go of it before the test ends. The next
    // window is then built without a driver.
    Doorlock = nullptr;

    // Other keeps the first port until the test ends, so this window needs another one.
    Sys->DoorlockPortNo = FreePort();
    TMainForm Form(TInterfaceKind::DoorLock);
    Form.UpdateStatusBar();
    EXPECT_EQ(Child<QLabel>(&Form, "ServerStatusLabel")->text(),
              QStringLiteral("正在端口 %1 监听").arg(Sys->DoorlockPortNo));
    {
        TTestClient Client(Form.TCPServer->Port());
        // A zero byte ends a request. It is added as a char because a "\0" inside a literal would
        // be cut off when the literal becomes a std::string.
        Client.Send(std::string("<r type='ReadCard'/>") + '\0');
        Client.Receive();
    }
    // The answer can reach the client before the label can tell of the request, so the label is
    // refreshed every 10 ms, for 2 s at most.
    for (int I = 0; I < 200 && Child<QLabel>(&Form, "RequestStatusLabel")->text() == "最近请求：无";
         ++I) {
        QTest::qWait(10);
        Form.UpdateStatusBar();
    }
    // The moment itself is not known here, so only the first two digits of the year are compared.
    EXPECT_TRUE(Child<QLabel>(&Form, "RequestStatusLabel")->text().startsWith("最近请求：20"));
}

// A key the PMS asks for over the key link is a request like any other for the clerk.
TEST_F(MainFormTest, TheNewestRequestCountsTheKeyLinksRecords) {
    Sys->DoorlockPortNo = FreePort();
    Sys->KeyLinkPort = FreePort();
    TMainForm Form(TInterfaceKind::DoorLock);
    // The process's count (another test in this process may have made requests before).
    const std::int64_t Before = RequestCounts.LastMs();
    TTestClient Link(Sys->KeyLinkPort);
    // STX and ETX enclose a record. A \x escape swallows every hex digit after it; the L or K that
    // follows \x02 here is none, but a record beginning with A to F would need a split literal.
    Link.Send("\x02LS|DA240301|TI090000|\x03");
    // Passes over the records that come before the desk's LA, ten frames at most. rfind with
    // position 0 tests for a prefix.
    for (int I = 0; I < 10; ++I) {
        const auto Frame = Link.ReceiveThrough('\x03');
        ASSERT_TRUE(Frame);
        if (Frame->rfind("\x02LA|", 0) == 0)
            break;
    }
    Link.Send("\x02LA|DA240301|TI090001|\x03");
    Link.Send("\x02KR|RN1205|KTN|K#1|GA240301|GD240303|DA240301|TI090100|\x03");
    const auto Answer = Link.ReceiveThrough('\x03', 20000);
    ASSERT_TRUE(Answer);
    // Any KA will do, whatever its AS status: the test is about the request being counted, not
    // about a key being made.
    EXPECT_EQ(Answer->rfind("\x02KA|", 0), 0u) << *Answer;
    EXPECT_GT(RequestCounts.LastMs(), Before);
    Form.UpdateStatusBar();
    EXPECT_TRUE(Child<QLabel>(&Form, "RequestStatusLabel")->text().startsWith("最近请求：20"));
}

TEST_F(MainFormTest, TheStatusBarTellsAFailingStoreAndTheLedgersState) {
    Sys->SaveDoorlockRecord = true;
    TMainForm Form(TInterfaceKind::DoorLock);
    QLabel* Label = Child<QLabel>(&Form, "StoreStatusLabel");
    Form.UpdateStatusBar();
    EXPECT_TRUE(Label->isHidden()); // a sound Client.mdb says nothing

    Store->AddIssueCardRecord("", "0", "000101", 1, 0, 0, 0, false, "", 0); // no Client.mdb
    Form.UpdateStatusBar();
    EXPECT_TRUE(Label->text().startsWith("记录库出错：")) << Label->text().toStdString();
    EXPECT_FALSE(Label->isHidden());

    // Port 1 on this machine stands for a server that cannot be reached.
    TDoorlockRecordManager Ledger(*Log, "", {"host=127.0.0.1 port=1 user=ledger dbname=x"});
    DoorlockRecordManager = &Ledger;
    Ledger.AddIssueCardRecord("", "0", "000101", 1, 0, 0, 0, false, "", 0);
    Form.UpdateStatusBar();
    EXPECT_TRUE(Label->text().startsWith("共享房间记录服务器 127.0.0.1:1 无法连接（自 "))
        << Label->text().toStdString();
    EXPECT_TRUE(Label->toolTip().contains("无法连接：")) << Label->toolTip().toStdString();
    // Ledger is declared after Form and is destroyed first. The global must be back on Store by
    // then, or the window would be left with a pointer to a dead manager.
    DoorlockRecordManager = Store.get();
}

TEST_F(MainFormTest, TheOutboxCountNeverWaitsForItsFile) {
    // The third setting names the outbox file, where entries wait while the server cannot be
    // reached. That is what the 待补写 count shows.
    TDoorlockRecordManager Ledger(
        *Log, "", {"host=127.0.0.1 port=1 user=ledger dbname=x", "", Dir.File("LedgerOutbox.db")});
    DoorlockRecordManager = &Ledger;
    TMainForm Form(TInterfaceKind::DoorLock);
    Ledger.AddIssueCardRecord("", "0", "000101", 1, 0, 0, 0, false, "", 0); // to the outbox
    // Another connection holds the file's write lock: the next entry waits for it inside the
    // outbox (up to its busy time-out), and the refresh must not wait behind that entry.
    sqlite3* Holder = nullptr;
    ASSERT_EQ(sqlite3_open(Ledger.LedgerSettings.OutboxPath.c_str(), &Holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first
    // write, and the second entry would not be held up.
    ASSERT_EQ(sqlite3_exec(Holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // launch::async is needed: a deferred task would not start before get(), and nothing would be
    // waiting while the label is refreshed.
    auto Waiting = std::async(std::launch::async, [&Ledger] {
        Ledger.AddIssueCardRecord("", "0", "000102", 1, 0, 0, 0, false, "", 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // it is inside the outbox now
    Form.UpdateStatusBar();
    // The second entry is still blocked after UpdateStatusBar has returned, which proves that the
    // refresh did not wait for it. The count therefore still stands at 1.
    EXPECT_EQ(Waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    QString Text = Child<QLabel>(&Form, "StoreStatusLabel")->text();
    EXPECT_TRUE(Text.endsWith("，待补写 1 条")) << Text.toStdString();
    // The lock must go before Waiting.get(), which would otherwise sit out the outbox's busy
    // time-out.
    sqlite3_exec(Holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Holder);
    Waiting.get();
    Form.UpdateStatusBar();
    Text = Child<QLabel>(&Form, "StoreStatusLabel")->text();
    EXPECT_TRUE(Text.endsWith("，待补写 2 条")) << Text.toStdString();
    DoorlockRecordManager = Store.get();
}

namespace {

// An encoder that makes every card it is asked for.
class TMakingEncoder : public TBaseDoorlock {
public:
    // Ignores its arguments. The 77 is arbitrary, as no check here reads it back.
    TCardResult IssueCard(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, TDateTime, TDateTime, TDateTime,
                          TDateTime, bool) override {
        return TCardResult::Success(77);
    }
};

} // namespace

TEST_F(MainFormTest, TheClerkSeesTheNewestRefusedCardUntilACardIsMade) {
    Sys->DoorlockPortNo = FreePort();
    TMainForm Form(TInterfaceKind::DoorLock);
    QLabel* Label = Child<QLabel>(&Form, "RefusalStatusLabel");
    // Opens a connection for each request. A missing answer becomes an empty string, in which the
    // find of the expected words fails.
    const auto Ask = [&](const std::string& Request) {
        TTestClient Client(Form.TCPServer->Port());
        Client.Send(Request + '\0');
        return Client.Receive().value_or("");
    };
    // g and h give the arrival, 2024-03-01 14:00:00, and i and j the departure, with Out as its
    // date. An Out of 2024-02-01 thus lies a month before the arrival.
    const auto Issue = [](const std::string& Room, const std::string& Out) {
        return "<r type='IssueCard'><a/><b>R</b><c>0</c><d>1</d><e>" + Room +
               "</e><f>G</f><g>2024-03-01</g><h>14:00:00</h><i>" + Out +
               "</i><j>12:00:00</j><k>0</k></r>";
    };
    ASSERT_NE(Ask(Issue("1", "2024-03-03")).find("发卡失败"), std::string::npos); // no encoder
    Form.UpdateStatusBar();
    EXPECT_FALSE(Label->isHidden());
    EXPECT_TRUE(Label->text().startsWith("最近失败：")) << Label->text().toStdString();
    // The request's c, d and e are 0, 1 and 1, and appear as 000101, two digits each. Room 2 below
    // gives 000102.
    EXPECT_TRUE(Label->text().endsWith(" 房间 000101 编码器出错")) << Label->text().toStdString();
    Ask(Issue("2", "2024-02-01")); // a stay that ends before it begins
    Form.UpdateStatusBar();
    EXPECT_TRUE(Label->text().endsWith(" 房间 000102 入住或离店时间不对"))
        << Label->text().toStdString();

    TMakingEncoder Encoder;
    Doorlock = &Encoder;
    ASSERT_NE(Ask(Issue("3", "2024-03-03")).find("发卡成功"), std::string::npos);
    Form.UpdateStatusBar();
    EXPECT_TRUE(Label->isHidden());
    // Encoder is destroyed before Form, so the global must not point at it any longer.
    Doorlock = nullptr;
}

TEST_F(MainFormTest, TheAboutBoxOfEveryKind) {
    for (TInterfaceKind Kind : {TInterfaceKind::DoorLock, TInterfaceKind::Police,
                                TInterfaceKind::Member, TInterfaceKind::Hand}) {
        const QString Title = QString::fromUtf8(KindInfo(Kind).Title);
        TMainForm Form(Kind);
        // The handler has to be set before the trigger, since trigger() does not return while the
        // modal dialog is open. The click on btnOK is what ends it.
        WhenModal([Title](QWidget* Dialog) {
            EXPECT_EQ(Dialog->windowTitle(), "关于 " + Title);
            EXPECT_EQ(Child<QLabel>(Dialog, "lblAppTitle")->text(), Title);
            EXPECT_EQ(Child<QLabel>(Dialog, "lblVersion")->text(), "版本 1.0.0.0");
            EXPECT_EQ(Dialog->size(), QSize(413, 262));
            Child<QPushButton>(Dialog, "btnOK")->click();
        });
        Form.AboutAction->trigger();
    }
}

TEST_F(MainFormTest, OptionAndChangePasswordAskThePasswordTestDoesNot) {
    TMainForm Form(TInterfaceKind::DoorLock);
    for (QAction* Action :
         {Form.OptionAction, Form.SystemOptionAction, Form.ChangePasswordAction}) {
        bool Asked = false;
        // Asked can be captured by reference because the dialog has closed by the time trigger()
        // returns. Escape gives no password, so the guarded form does not open.
        WhenModal([&Asked](QWidget* Dialog) {
            Asked = Dialog->objectName() == "CheckPasswordForm";
            QTest::keyClick(Dialog, Qt::Key_Escape);
        });
        Action->trigger();
        EXPECT_TRUE(Asked) << Action->objectName().toStdString();
    }
    // Test opens no prompt: with no door-lock driver it does nothing at all.
    Form.TestAction->trigger();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The right password opens 系统设置.
    QString Opened;
    WhenModal([&Opened](QWidget* Dialog) {
        Child<QLineEdit>(Dialog, "edtPswd")->setText("admin");
        // Set before OK is clicked, because that click leads straight on to the next modal dialog,
        // which needs a handler of its own to close it.
        WhenModal([&Opened](QWidget* Settings) {
            Opened = Settings->objectName();
            QTest::keyClick(Settings, Qt::Key_Escape);
        });
        Child<QPushButton>(Dialog, "btnOK")->click();
    });
    Form.SystemOptionAction->trigger();
    EXPECT_EQ(Opened, "SystemOptionForm");
}

TEST_F(MainFormTest, ClosingNeedsThePassword) {
    TMainForm Form(TInterfaceKind::DoorLock);
    Form.show();
    WhenModal([](QWidget* Dialog) { QTest::keyClick(Dialog, Qt::Key_Escape); });
    // close() returns false when the window refuses the close event. A cancelled prompt must leave
    // the window visible and the server listening.
    EXPECT_FALSE(Form.close());
    EXPECT_TRUE(Form.isVisible());
    EXPECT_TRUE(Form.TCPServer->Active());

    WhenModal([](QWidget* Dialog) {
        Child<QLineEdit>(Dialog, "edtPswd")->setText("admin");
        Child<QPushButton>(Dialog, "btnOK")->click();
    });
    EXPECT_TRUE(Form.close());
}

TEST_F(MainFormTest, MenusAndActionsCarryTheirTexts) {
    TMainForm Form(TInterfaceKind::DoorLock);
    EXPECT_EQ(Form.ExitAction->text(), "退出(&X)");
    EXPECT_EQ(Form.OptionAction->text(), "选项(&O)...");
    EXPECT_EQ(Form.ChangePasswordAction->text(), "更改管理员密码(&C)");
    EXPECT_EQ(Form.AboutAction->text(), "关于(&A)...");
    EXPECT_EQ(Form.TestAction->text(), "测试(&T)");
    EXPECT_EQ(Form.FileMenu->title(), "文件(&F)");
    EXPECT_EQ(Form.ToolMenu->title(), "工具(&T)");
    EXPECT_EQ(Form.HelpMenu->title(), "帮助(&H)");
    // Separators are written as "-", so the comparison also fixes where the menu is divided.
    QStringList ToolItems;
    for (QAction* Item : Form.ToolMenu->actions())
        ToolItems << (Item->isSeparator() ? "-" : Item->text());
    EXPECT_EQ(ToolItems, (QStringList{"选项(&O)...", "系统设置(&S)...", "测试(&T)", "发卡记录(&R)",
                                      "读卡查询(&Q)", "-", "更改管理员密码(&C)"}));
    // The & in a text marks a menu mnemonic, which QAction does not report as a shortcut.
    for (QAction* Action : Form.findChildren<QAction*>())
        EXPECT_TRUE(Action->shortcut().isEmpty());
}

TEST_F(MainFormTest, TheCardQuestionOpensTheRecordsAndSaysWhyNoCardWasRead) {
    TMainForm Form(TInterfaceKind::DoorLock);
    Form.CardInquiryAction->trigger(); // no encoder in this program
    const auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Text, "读卡查询失败：编码器未初始化：没有门锁设备");
    // The records window is not modal: trigger() returned with it still open, so it is looked up
    // among the top-level windows and closed at the end.
    QWidget* Records = nullptr;
    for (QWidget* Window : QApplication::topLevelWidgets())
        if (Window->objectName() == "IssueRecordsForm" && Window->isVisible())
            Records = Window;
    ASSERT_NE(Records, nullptr);
    Records->close();
}

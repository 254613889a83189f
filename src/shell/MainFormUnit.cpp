/*
 * Builds the main window for one interface kind and owns the service that listens on that kind's
 * port. ShowMainFormOfKind makes the window, runs the event loop and frees the window again. The
 * constructor starts the service before it builds the widgets, and log lines that come in between
 * are held for the memo. After that a one-second timer reads the state of server, encoder, store,
 * key link and requests into the status bar. Closing asks for the password unless a termination
 * signal has come, and the destructor stops the service while the memo still exists.
 */
#include "shell/MainFormUnit.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "devices/DoorlockTestFormUnit.h"
#include "devices/HandTestFormUnit.h"
#include "devices/MemberTestFormUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "handlers/HandMessageHandlerUnit.h"
#include "handlers/KeyLinkStatus.h"
#include "handlers/LastRefusal.h"
#include "handlers/MemberMessageHandlerUnit.h"
#include "handlers/PoliceMessageHandlerUnit.h"
#include "platform/DateTime.h"
#include "platform/TcpServer.h"
#include "platform/qt/Application.h"
#include "platform/qt/MessageDialog.h"
#include "service/ConnectionGate.h"
#include "shell/AboutFormUnit.h"
#include "shell/ChangePasswordFormUnit.h"
#include "shell/CheckPasswordFormUnit.h"
#include "shell/IssueRecordsFormUnit.h"
#include "shell/SystemOptionFormUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <utility>

using namespace Qt::Literals::StringLiterals;

TMainForm* MainForm = nullptr;

namespace {

const char* const NoGuestText = "公安设备当前没有待上报的宾客信息。";

// Nobody will answer from now on: open dialogs end (their loops unwind first) and later boxes go
// to standard error.
void CloseOpenDialogs() {
    // Comes before the rejects: code that goes on after its dialog has ended may want to show a
    // box of its own, and that one must not wait for an answer.
    MessageDialog::SetUnattended(true);
    for (QWidget* Window : QApplication::topLevelWidgets())
        if (auto* Dialog = qobject_cast<QDialog*>(Window); Dialog && Dialog->isVisible())
            Dialog->reject();
}

} // namespace

TMainForm::TMainForm(TInterfaceKind AKind) : Kind(AKind) {
    setObjectName("MainForm");
    // The server opens before any widget is made: the first text widget loads the fonts, which
    // takes longer than all the rest of start-up, and a PMS need not wait for it. The start line
    // waits for the memo. An error here must not keep the window from opening.
    MessageDialog::Guarded([this] { FormCreate(); });

    // The memo keeps its size when the window is resized.
    auto* Client = new QWidget(this);
    InfoMemo = new QPlainTextEdit(Client);
    InfoMemo->setObjectName("InfoMemo");
    InfoMemo->setGeometry(0, 0, 857, 401);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setCentralWidget(Client);
    for (const QString& Line : std::exchange(PendingInfoLines, {}))
        InfoMemo->appendPlainText(Line);

    QFont Font(u"MS Sans Serif"_s);
    Font.setPixelSize(11);
    setFont(Font);

    // SP_CustomBase marks an action without an icon. The handler runs inside Guarded, so an error
    // in a menu command is dealt with there instead of leaving a Qt slot.
    const auto MakeAction = [this](const char* Name, const char* Text, QStyle::StandardPixmap Image,
                                   void (TMainForm::*Handler)()) {
        auto* Action = new QAction(QString::fromUtf8(Text), this);
        Action->setObjectName(Name);
        if (Image != QStyle::SP_CustomBase)
            Action->setIcon(style()->standardIcon(Image));
        connect(Action, &QAction::triggered, this, [this, Handler] {
            MessageDialog::Guarded([this, Handler] { (this->*Handler)(); });
        });
        return Action;
    };
    ExitAction = MakeAction("ExitAction", "退出(&X)", QStyle::SP_DialogCloseButton,
                            &TMainForm::ExitActionExecute);
    OptionAction = MakeAction("OptionAction", "选项(&O)...", QStyle::SP_FileDialogDetailedView,
                              &TMainForm::OptionActionExecute);
    SystemOptionAction =
        MakeAction("SystemOptionAction", "系统设置(&S)...", QStyle::SP_FileDialogInfoView,
                   &TMainForm::SystemOptionActionExecute);
    ChangePasswordAction =
        MakeAction("ChangePasswordAction", "更改管理员密码(&C)", QStyle::SP_DialogApplyButton,
                   &TMainForm::ChangePasswordActionExecute);
    AboutAction = MakeAction("AboutAction", "关于(&A)...", QStyle::SP_MessageBoxQuestion,
                             &TMainForm::AboutActionExecute);
    TestAction =
        MakeAction("TestAction", "测试(&T)", QStyle::SP_CustomBase, &TMainForm::TestActionExecute);
    IssueRecordsAction = MakeAction("IssueRecordsAction", "发卡记录(&R)", QStyle::SP_CustomBase,
                                    &TMainForm::IssueRecordsActionExecute);
    CardInquiryAction = MakeAction("CardInquiryAction", "读卡查询(&Q)", QStyle::SP_CustomBase,
                                   &TMainForm::CardInquiryActionExecute);

    FileMenu = menuBar()->addMenu(u"文件(&F)"_s);
    FileMenu->setObjectName("FileMenu");
    FileMenu->addAction(ExitAction);
    ToolMenu = menuBar()->addMenu(u"工具(&T)"_s);
    ToolMenu->setObjectName("ToolMenu");
    ToolMenu->addAction(OptionAction);
    ToolMenu->addAction(SystemOptionAction);
    ToolMenu->addAction(TestAction);
    // Front-desk staff read the records: no password.
    if (AKind == TInterfaceKind::DoorLock) {
        ToolMenu->addAction(IssueRecordsAction);
        ToolMenu->addAction(CardInquiryAction);
    }
    ToolMenu->addSeparator()->setObjectName("N1");
    ToolMenu->addAction(ChangePasswordAction);
    HelpMenu = menuBar()->addMenu(u"帮助(&H)"_s);
    HelpMenu->setObjectName("HelpMenu");
    HelpMenu->addAction(AboutAction);

    ToolBar = addToolBar(u"ToolBar"_s);
    ToolBar->setObjectName("ToolBar");
    ToolBar->setMovable(false);
    ToolBar->setFixedHeight(25);
    // The default action lends the button its text, icon, enabled state and trigger, so toolbar
    // and menu cannot drift apart.
    const auto AddButton = [this](QAction* Action, const char* Name) {
        auto* Button = new QToolButton(ToolBar);
        Button->setObjectName(Name);
        Button->setDefaultAction(Action);
        ToolBar->addWidget(Button);
        return Button;
    };
    OptionButton = AddButton(OptionAction, "OptionButton");
    ChangePasswordButton = AddButton(ChangePasswordAction, "ChangePasswordButton");
    ToolBar->addSeparator();
    HelpButton = AddButton(AboutAction, "HelpButton");
    ToolBar->addSeparator();
    ExitButton = AddButton(ExitAction, "ExitButton");

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    StatusBar->setFixedHeight(21);
    setStatusBar(StatusBar);
    // The fields stand from left to right in the order they are made.
    const auto Field = [this](const char* Name) {
        auto* Label = new QLabel(StatusBar);
        Label->setObjectName(Name);
        StatusBar->addWidget(Label);
        return Label;
    };
    ServerStatusLabel = Field("ServerStatusLabel");
    EncoderStatusLabel = Field("EncoderStatusLabel");
    StoreStatusLabel = Field("StoreStatusLabel");
    KeyLinkStatusLabel = Field("KeyLinkStatusLabel");
    // Stays hidden until UpdateStatusBar finds a key link configured.
    KeyLinkStatusLabel->setVisible(false);
    RequestStatusLabel = Field("RequestStatusLabel");
    RefusalStatusLabel = Field("RefusalStatusLabel");
    EncoderStatusLabel->setVisible(AKind == TInterfaceKind::DoorLock);
    auto* StatusTimer = new QTimer(this);
    connect(StatusTimer, &QTimer::timeout, this, &TMainForm::UpdateStatusBar);
    StatusTimer->start(1000);
    // Fills the fields at once; the timer's first turn comes only after a second.
    UpdateStatusBar();

    resize(857, 442 + menuBar()->sizeHint().height());
    if (const QScreen* Screen = QGuiApplication::primaryScreen())
        move(Screen->availableGeometry().center() - rect().center());
}

TMainForm::~TMainForm() {
    // Runs while the child widgets still live, since Qt frees them after this body. The lines the
    // service writes as it stops therefore still have a memo to go to.
    FormDestroy();
}

void TMainForm::FormCreate() {
    // Set before StartServer, so that what the service formats from its first line on finds these
    // settings in place.
    TFormatSettings Formats;
    Formats.ShortDateFormat = Formats.LongDateFormat = "yyyy-MM-dd";
    Formats.ShortTimeFormat = Formats.LongTimeFormat = "hh:mm:ss";
    Formats.DateSeparator = '-';
    Formats.TimeSeparator = ':';
    DateTime::SetFormatSettings(Formats);

    const QString Title = QString::fromUtf8(KindInfo(Kind).Title);
    setWindowTitle(Title);
    QGuiApplication::setApplicationDisplayName(Title);
    StartServer();
}

void TMainForm::FormDestroy() {
    StopServer();
}

void TMainForm::StartServer() {
    // Start-up and shutdown run on the main thread, so the lines reach the memo directly; the
    // log has them too, as the service's has.
    Service = std::make_unique<TInterfaceService>(Kind, [this](const std::string& Line) {
        AddInfoLine(QString::fromStdString(Line));
        if (LogFile)
            LogFile->Write(Line);
    });
    // Taken before Start, so it is set even when Start throws, and the status bar can still ask
    // the server why it is not accepting.
    TCPServer = &Service->Server();
    try {
        Service->Start();
    } catch (const EBindError& Error) {
        // Only a port that cannot be opened is handled here; any other error goes on to the
        // Guarded call in the constructor. The service object is kept, because RetryListen needs
        // it to try again.
        BindError = Error.what();
        BindReason = Error.Reason;
        // A port held for a few seconds (a program that just ended) must not leave the desk
        // deaf until someone restarts it.
        if (!BindRetry) {
            BindRetry = new QTimer(this);
            connect(BindRetry, &QTimer::timeout, this, &TMainForm::RetryListen);
        }
        BindRetry->start(RetryEverySeconds * 1000);
        // The kind's entry holds a pointer to the option member with its port, so one expression
        // serves each kind; without options the port reads 0.
        const int Port = SysOption ? SysOption->*KindInfo(Kind).Port : 0;
        MessageDialog::ShowError(
            QStringLiteral(
                "无法在端口 %1 上监听：%2。\n\n程序每 %3 秒重试一次，端口空出后即开始监听。"
                "请关闭占用该端口的程序，或在 Option.ini 的 [SysOption] 中改用其他端口。")
                .arg(Port)
                .arg(QString::fromStdString(BindReason))
                .arg(RetryEverySeconds));
    }
}

void TMainForm::RetryListen() {
    // While the port stays taken, the timer runs on and both error texts are kept for the status
    // bar.
    if (!Service || !Service->RetryListen())
        return;
    BindError.clear();
    BindReason.clear();
    BindRetry->stop();
    UpdateStatusBar();
}

void TMainForm::AddInfoLine(const QString& Line) {
    // FormCreate runs before the memo is made. Lines from that time wait here in order, and the
    // constructor moves them over and empties the list.
    if (InfoMemo)
        InfoMemo->appendPlainText(Line);
    else
        PendingInfoLines.push_back(Line);
}

void TMainForm::StopServer() {
    // First of all, so that no further retry opens the port for a service that is ending.
    if (BindRetry)
        BindRetry->stop();
    if (!Service)
        return;
    // This is reached from the destructor: an error in Stop must neither leave it nor keep the
    // steps below from running.
    MessageDialog::Guarded([this] { Service->Stop(); });
    // Threads that outlived the wait still reach the driver, the store and the log: they must end
    // before any of those is freed.
    TCPServer = nullptr;
    // TCPServer points into the service and is therefore cleared before this; its readers test it
    // for null.
    Service.reset();
}

void TMainForm::UpdateStoreStatus() {
    // Both stay empty, and the field hidden, for the other kinds and while the record manager or
    // the options do not exist.
    QString Text, Tip;
    if (Kind == TInterfaceKind::DoorLock && DoorlockRecordManager && SysOption) {
        const auto Store = DoorlockRecordManager->Status();
        const bool Used = SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord;
        // A negative Outbox means the queue could not be read, which must not look like an empty
        // one. With 3 rows waiting and 1 refused the whole text is "，待补写 3 条，1 条被拒绝".
        QString Waiting = Store.Outbox > 0 ? QStringLiteral("，待补写 %1 条").arg(Store.Outbox)
                          : Store.Outbox < 0 ? QStringLiteral("，本机待发队列无法读取")
                                             : QString();
        if (Store.Refused > 0)
            Waiting += QStringLiteral("，%1 条被拒绝").arg(Store.Refused);
        // The order is one of precedence: an unreachable shared ledger is told before a store
        // error, and a store error before the 正常 line. A store that is not shared and has no error
        // to tell leaves the text empty.
        if (DoorlockRecordManager->Shared() && !Store.LedgerReachable) {
            const QString Since = QString::fromStdString(
                DateTime::Format("hh:nn:ss", DateTime::FromSystemClock(Store.LedgerDownSince)));
            Text = QStringLiteral("%1（自 %2）%3")
                       .arg(QString::fromStdString(Store.LedgerHeadline), Since, Waiting);
            Tip = QString::fromStdString(Store.LedgerMessage);
        } else if (Used && !Store.Ok) {
            Text = QStringLiteral("记录库出错：%1").arg(QString::fromStdString(Store.Error));
            Tip = Text;
        } else if (DoorlockRecordManager->Shared()) {
            Text = QStringLiteral("共享房间记录：正常%1").arg(Waiting);
        }
    }
    StoreStatusLabel->setText(Text);
    StoreStatusLabel->setToolTip(Tip);
    StoreStatusLabel->setVisible(!Text.isEmpty());
}

void TMainForm::UpdateStatusBar() {
    const int Port = SysOption ? SysOption->*KindInfo(Kind).Port : 0;
    // A server can be active and still not accept, which is told as 没有线程接受连接. If it is not active,
    // the reason is the bind error's few words, or 服务器已停止 when there was no such error.
    if (TCPServer && TCPServer->ReadyToAccept())
        ServerStatusLabel->setText(QStringLiteral("正在端口 %1 监听").arg(TCPServer->Port()));
    else {
        // The bind error's own reason ("Address already in use") fits the bar; the whole
        // message, with what to do, is the tooltip and was in the error box.
        const std::string Reason = TCPServer && TCPServer->Active() ? "没有线程接受连接"
                                   : BindReason.empty()             ? "服务器已停止"
                                                                    : BindReason;
        // A retry is promised only while the timer really runs; after StopServer it does not.
        const bool Retrying = BindRetry && BindRetry->isActive();
        ServerStatusLabel->setText(
            QStringLiteral("未在端口 %1 监听：%2%3")
                .arg(Port)
                .arg(QString::fromStdString(Reason))
                .arg(Retrying ? QStringLiteral("，每 %1 秒重试").arg(RetryEverySeconds)
                              : QString()));
        ServerStatusLabel->setToolTip(QString::fromStdString(BindError));
    }
    if (Kind == TInterfaceKind::DoorLock) {
        // Without a driver the status of a plain TBaseDoorlock is used, so the switch below needs
        // no case for a missing one. The status is copied, and all the texts below speak of the
        // same moment.
        const TEncoderStatus Encoder = Doorlock ? Doorlock->Status() : TBaseDoorlock().Status();
        const auto Since = [&Encoder] {
            return QString::fromStdString(
                DateTime::Format("hh:nn:ss", DateTime::FromSystemClock(Encoder.Since)));
        };
        switch (Encoder.State) {
        case TEncoderStatus::TState::Ready:
            EncoderStatusLabel->setText(QStringLiteral("编码器：已初始化"));
            break;
        case TEncoderStatus::TState::Busy:
            EncoderStatusLabel->setText(QStringLiteral("编码器：工作中（自 %1）").arg(Since()));
            break;
        case TEncoderStatus::TState::Hung:
            EncoderStatusLabel->setText(QStringLiteral("编码器：无应答（自 %1）").arg(Since()));
            break;
        case TEncoderStatus::TState::NotInitialised:
            EncoderStatusLabel->setText(
                QStringLiteral("编码器未初始化：%1").arg(QString::fromStdString(Encoder.Error)));
            break;
        }
    }
    UpdateStoreStatus();
    if (const auto Link = KeyLinkStatus.Now(); Link.Configured) {
        const QString At = QString::fromStdString(
            DateTime::Format("hh:nn:ss", DateTime::FromSystemClock(Link.Since)));
        // Connected is asked first and names the peer. Otherwise Why fills the text in one of two
        // roles: who serves the link when it is served elsewhere, or the cause when it is not
        // connected.
        KeyLinkStatusLabel->setText(
            Link.Connected
                ? QStringLiteral("钥匙接口：已连接 %1").arg(QString::fromStdString(Link.Peer))
            : Link.Elsewhere ? QStringLiteral("钥匙接口：由%1服务（自 %2）")
                                   .arg(QString::fromStdString(Link.Why), At)
                             : QStringLiteral("钥匙接口：未连接（%1，自 %2）")
                                   .arg(QString::fromStdString(Link.Why), At));
        KeyLinkStatusLabel->setVisible(true);
    }
    // Milliseconds since the system clock's epoch, with 0 for no request yet. That value is caught
    // below, as it would otherwise be shown as a time in 1970.
    const std::int64_t Last = Service ? Service->LastRequestMs() : 0;
    const auto LastTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(Last));
    RequestStatusLabel->setText(
        Last == 0 ? QStringLiteral("最近请求：无")
                  : QStringLiteral("最近请求：%1")
                        .arg(QString::fromStdString(DateTime::Format(
                            "yyyy-mm-dd hh:nn:ss", DateTime::FromSystemClock(LastTime)))));
    UpdateRefusalStatus();
}

void TMainForm::UpdateRefusalStatus() {
    // Read once into a local value, so that visibility and text speak of the same refusal. The
    // other kinds get an empty value, which hides the field.
    const auto Refused = Kind == TInterfaceKind::DoorLock ? LastRefusal.Newest() : std::nullopt;
    RefusalStatusLabel->setVisible(Refused.has_value());
    if (!Refused)
        return;
    // One arg call fills all three places in a single pass, so a "%1" or "%2" inside the room
    // number or the words is not taken for a place to fill. Chained calls would replace it.
    RefusalStatusLabel->setText(
        QStringLiteral("最近失败：%1 房间 %2 %3")
            .arg(QString::fromStdString(
                     DateTime::Format("hh:nn:ss", DateTime::FromSystemClock(Refused->At))),
                 QString::fromStdString(Refused->RoomNo), QString::fromStdString(Refused->Words)));
}

void TMainForm::SystemOptionActionExecute() {
    // The options are tested first, so nobody is asked for a password when there is nothing to
    // set.
    if (!SysOption || !CheckPassword(this))
        return;
    TSystemOptionForm Form(*SysOption, Kind, this);
    Form.exec();
}

void TMainForm::OptionActionExecute() {
    // Asked before the device is looked at: with no device the password is still wanted, and then
    // nothing opens.
    if (!CheckPassword(this))
        return;
    switch (Kind) {
    case TInterfaceKind::DoorLock:
        if (Doorlock)
            Doorlock->ShowOptionDialog();
        break;
    case TInterfaceKind::Police:
        if (PoliceDevice)
            PoliceDevice->ShowOptionDialog();
        break;
    case TInterfaceKind::Member:
        if (MemberDevice)
            MemberDevice->ShowOptionDialog();
        break;
    case TInterfaceKind::Hand:
        if (HandDevice)
            HandDevice->ShowOptionDialog();
        break;
    default:
        break;
    }
}

void TMainForm::TestActionExecute() {
    // Unlike the options, the test asks for no password here. A kind whose device is not set does
    // nothing.
    switch (Kind) {
    case TInterfaceKind::DoorLock:
        if (Doorlock)
            ShowDoorlockTestForm();
        break;
    case TInterfaceKind::Police:
        if (PoliceDevice) {
            // Null means that no guest waits to be reported, and NoGuestText says so; otherwise
            // the box shows the XML built from the guest.
            const TGuest* Guest = PoliceDevice->GetGuest();
            MessageDialog::Show(Guest ? QString::fromStdString(BuildGuestXml(*Guest))
                                      : QString::fromUtf8(NoGuestText),
                                MessageDialog::TIcon::None);
        }
        break;
    case TInterfaceKind::Member:
        if (MemberDevice)
            ShowMemberTestForm();
        break;
    case TInterfaceKind::Hand:
        if (HandDevice)
            ShowHandTestForm();
        break;
    default:
        break;
    }
}

void TMainForm::IssueRecordsActionExecute() {
    ShowIssueRecordsForm();
}

void TMainForm::CardInquiryActionExecute() {
    // Calls the handler of the records window's own read button, so the menu command and the
    // button share one way of reading a card. The returned form is used without a test and must
    // not be null.
    ShowIssueRecordsForm()->ReadCardBtnClick();
}

void TMainForm::ChangePasswordActionExecute() {
    // The password is asked first; if that check does not pass, the dialog for a new one does not
    // open.
    if (CheckPassword(this))
        ChangePassword(this);
}

void TMainForm::AboutActionExecute() {
    ShowAbout(QString::fromUtf8(KindInfo(Kind).Title));
}

void TMainForm::ExitActionExecute() {
    // Goes through closeEvent and so through the password question; quitting the application
    // directly would pass it by.
    close();
}

bool TMainForm::FormCloseQuery() {
    // Unattended is tested first: once the system has asked the program to end, no password dialog
    // may open and wait for an answer.
    return Unattended || CheckPassword(this);
}

void TMainForm::closeEvent(QCloseEvent* Event) {
    // Starts as false, so an error inside the query keeps the window open.
    bool CanClose = false;
    MessageDialog::Guarded([&] { CanClose = FormCloseQuery(); });
    if (!CanClose) {
        Event->ignore();
        return;
    }
    // By default Qt ends the event loop when the last visible main window has closed, so a records
    // window left open would keep the program running. Dialogs are passed over in the loop below.
    Event->accept();
    // The program ends with its main window: windows of its own (the records) close with it.
    for (QWidget* Window : QApplication::topLevelWidgets())
        if (Window != this && Window->isVisible() && !qobject_cast<QDialog*>(Window))
            Window->close();
}

void TMainForm::CloseWithoutPassword() {
    // Set before the dialogs end, so that any close from here on finds it and asks nothing.
    Unattended = true;
    CloseOpenDialogs();
    // Left to the event loop instead of closing here, which gives the rejected dialogs time to
    // return from their own loops. With the window as context, the call is dropped if the window
    // is freed first.
    QTimer::singleShot(0, this, [this] { close(); });
}

void ShowMainFormOfKind(TApplication& Application, TInterfaceKind Kind) {
    // A signal may come while the window is still being made (an error box can hold it up).
    static bool TerminateRequested;
    // The variable is static, so the handler reaches it without a capture and may still be called
    // after this function has returned. Each entry starts it afresh.
    TerminateRequested = false;
    Application.OnTerminate([] {
        TerminateRequested = true;
        // MainForm is set only after the constructor has returned. A signal during construction
        // therefore finds null, ends an open error box and leaves its mark in TerminateRequested.
        if (MainForm)
            MainForm->CloseWithoutPassword();
        else
            CloseOpenDialogs();
    });
    MainForm = new TMainForm(Kind);
    try {
        // If the signal came during construction, the window is not shown and the loop not
        // entered; control goes straight on to freeing the window.
        if (!TerminateRequested) {
            MainForm->show();
            Application.exec();
        }
        // What follows may wait for a device that never answers: a further signal ends it.
        Application.EndOnNextSignal([] {
            if (LogFile)
                LogFile->Write(
                    "关闭过程中再次收到终止信号，放弃仍在进行的编码器调用，程序立即退出");
        });
    } catch (...) {
        // The exchange makes MainForm null before the destructor starts, so a signal handled
        // meanwhile does not call into a window that is being taken down.
        delete std::exchange(MainForm, nullptr);
        throw;
    }
    // The destructor stops the service, so this can take as long as the service needs to end. The
    // caller gets control back only after that and can then free its device.
    delete std::exchange(MainForm, nullptr);
}

void ShowMainForm(TApplication& Application) {
    ShowMainFormOfKind(Application, TInterfaceKind::DoorLock);
}

void ShowMainForm(TApplication& Application, TBasePolice* Device) {
    // Set before the window is made, because its constructor already starts the server, and a
    // request may need the device from that moment on.
    PoliceDevice = Device;
    ShowMainFormOfKind(Application, TInterfaceKind::Police);
}

void ShowMainForm(TApplication& Application, TBaseMember* Device) {
    // As for the police device, the global comes before the window, and the kind passed on must
    // match it: the option and test commands pick their device by kind.
    MemberDevice = Device;
    ShowMainFormOfKind(Application, TInterfaceKind::Member);
}

void ShowMainForm(TApplication& Application, TBaseHand* Device) {
    // The caller keeps ownership: nothing here frees the device, and HandDevice still points to it
    // after the return.
    HandDevice = Device;
    ShowMainFormOfKind(Application, TInterfaceKind::Hand);
}

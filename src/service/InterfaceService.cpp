/*
 * Runs one kind of interface as a TCP server and, for the door lock, a key link, the hotel link's
 * jobs and a status page beside it. Start makes the gate, opens the port and only then starts the
 * rest; RetryListen repeats those last two steps when the port could not be opened. Connections
 * reach TCPServerExecute, which asks the current gate about the peer and lets ExecuteRequest work
 * with a handler from CreateHandler. ReloadAdmission swaps gates while connections are being
 * served, so the current one is an atomic pointer and old ones are kept. Stop takes the parts down
 * in a fixed order, once.
 */
#include "service/InterfaceService.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "handlers/HandMessageHandlerUnit.h"
#include "handlers/KeyLinkStatus.h"
#include "handlers/MemberMessageHandlerUnit.h"
#include "handlers/PoliceMessageHandlerUnit.h"
#include "handlers/RequestCounts.h"
#include "handlers/RequestLoop.h"
#include "platform/DateTime.h"
#include "service/ConnectionGate.h"
#include "service/DeskJobs.h"
#include "service/KeyLinkConnect.h"
#include "service/KeyLinkServe.h"
#include "service/StatusServer.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

const char* const StopLine = "接口监听服务器已经停止。";

// The entries are function statics, so the returned reference stays valid after the call. A kind
// without a case of its own gets the door lock's entry, as it does in CreateHandler.
const TInterfaceKindInfo& KindInfo(TInterfaceKind Kind) {
    static const TInterfaceKindInfo DoorLock{"VelaHostra门锁接口", &TSysOption::DoorlockPortNo,
                                             "门锁接口监听服务器已经启动..."};
    static const TInterfaceKindInfo Police{"VelaHostra公安接口", &TSysOption::PolicePortNo,
                                           "公安接口监听服务器已经启动..."};
    static const TInterfaceKindInfo Member{"VelaHostra会员卡接口", &TSysOption::MemberPortNo,
                                           "会员卡接口监听服务器已经启动..."};
    static const TInterfaceKindInfo Hand{"VelaHostra手牌接口", &TSysOption::HandPortNo,
                                         "手牌接口监听服务器已经启动..."};
    switch (Kind) {
    case TInterfaceKind::Police:
        return Police;
    case TInterfaceKind::Member:
        return Member;
    case TInterfaceKind::Hand:
        return Hand;
    default:
        return DoorLock;
    }
}

std::unique_ptr<TMessageHandler> CreateHandler(TInterfaceKind Kind, const std::string& Monitor) {
    switch (Kind) {
    case TInterfaceKind::Police:
        return std::make_unique<TPoliceMessageHandler>(*LogFile, PoliceDevice);
    case TInterfaceKind::Member:
        return std::make_unique<TMemberMessageHandler>(*LogFile, MemberDevice);
    case TInterfaceKind::Hand:
        return std::make_unique<THandMessageHandler>(*LogFile, HandDevice);
    default: {
        auto Handler = std::make_unique<TDoorlockMessageHandler>(*LogFile, *SysOption, Doorlock,
                                                                 *DoorlockRecordManager);
        // Only this handler is told about monitoring hosts, which matches Start and
        // ReloadAdmission passing true to the gate for the door-lock kind alone.
        Handler->StatusOnly(Monitor);
        return Handler;
    }
    }
}

TInterfaceService::TInterfaceService(TInterfaceKind AKind,
                                     std::function<void(const std::string&)> ALine)
    : Kind(AKind), Line(std::move(ALine)),
      Listener(std::make_unique<TTcpServer>(
          [this](TTcpConnection& Connection) { TCPServerExecute(Connection); })) {
    // Made here but not opened; StartKeyLink opens it if a port is configured. For the other kinds
    // KeyLink stays null, which is why the methods below test it.
    if (Kind == TInterfaceKind::DoorLock)
        KeyLink = std::make_unique<TTcpServer>([this](TTcpConnection& Connection) {
            KeyLinkStatus.Connected(Connection.Peer().ToString());
            ServeKeyLink(Connection, *LogFile, *SysOption, DoorlockRecordManager, Doorlock,
                         KeyLinks);
            KeyLinkStatus.Disconnected("对方已断开");
        });
}

TInterfaceService::~TInterfaceService() {
    // An exception leaving a destructor would end the program, so the timeout is swallowed. After
    // an earlier Stop this call does nothing.
    try {
        Stop();
    } catch (const EThreadTimeout&) {
        // The server's destructor waits for the threads that outlived the wait.
    }
    // Both servers go before the implicit destruction of members: LastRequest and Stopped are
    // declared after them and would otherwise go first, while a connection thread may still write
    // LastRequest.
    KeyLink.reset();
    Listener.reset();
}

void TInterfaceService::Start() {
    // The gate has to be in place before the port opens, because TCPServerExecute uses Gate
    // without a null check. If Listen throws, the gate stays for RetryListen.
    Gates.push_back(
        std::make_unique<TConnectionGate>(*SysOption, *LogFile, Kind == TInterfaceKind::DoorLock));
    Gate = Gates.back().get();
    Listener->SetAdmission(Gate.load()->Rules());
    Listen();
    StartBeside();
}

bool TInterfaceService::RetryListen() {
    // A port that already listens also gives false, so true means that this very call opened it
    // and StartBeside is not run a second time.
    if (Stopped || Listener->Active())
        return false;
    try {
        Listen();
    } catch (const std::exception&) {
        return false; // said once, when it first failed
    }
    StartBeside();
    return true;
}

void TInterfaceService::Listen() {
    // The member pointer picks the option: for Police this reads SysOption->PolicePortNo.
    const int Port = SysOption->*KindInfo(Kind).Port;
    try {
        OpenInterfaceServer(*Listener, *SysOption, Port);
    } catch (const std::exception& Error) {
        // Whoever reads the log later must see why nothing listens; a retry says it only once.
        if (!ListenFailed.exchange(true))
            LogFile->Write(Error.what());
        throw;
    }
    // True only after a failed try. With the port taken at two tries and free at the third, the
    // log gets one error and then this line.
    if (ListenFailed.exchange(false))
        LogFile->Write("端口 " + std::to_string(Port) + " 已空出，现在开始监听");
    // Said only once the port listens: a line that stood for a port that failed misled.
    Line(KindInfo(Kind).StartLine);
}

void TInterfaceService::StartBeside() {
    // DeskJobs has to exist before StartKeyLink runs, since that asks it whether the hotel has a
    // link of its own. Without a shared ledger it stays null and the question is skipped.
    if (Kind == TInterfaceKind::DoorLock && DoorlockRecordManager &&
        DoorlockRecordManager->Shared())
        DeskJobs = std::make_unique<TDeskJobs>(
            *DoorlockRecordManager, *SysOption, Doorlock, *LogFile, [this] {
                TDoorlockMessageHandler Handler(*LogFile, *SysOption, Doorlock,
                                                *DoorlockRecordManager);
                return DeskReportXml(Handler.BuildStatusXml(), ListeningWords());
            });
    StartKeyLink(*SysOption);
    if (Kind == TInterfaceKind::DoorLock && DoorlockRecordManager)
        StatusPage = TStatusPage::Start(*SysOption, *LogFile, [this] {
            // This desk alone, as it is now.
            TDoorlockMessageHandler Handler(*LogFile, *SysOption, Doorlock, *DoorlockRecordManager);
            // One byte is held back because gethostname need not terminate a name it cuts short;
            // the zeroed array then ends it.
            char Host[256] = {};
            ::gethostname(Host, sizeof Host - 1);
            TStatusView View;
            View.Desks.push_back(
                DeskViewFrom(SysOption->DeskName.empty() ? Host : SysOption->DeskName, Host,
                             DeskReportXml(Handler.BuildStatusXml(), ListeningWords())));
            View.Desks.back().Encoders = std::to_string(SysOption->EncoderNo);
            View.Desks.back().SeenAt = DateTime::Format("yyyy-mm-dd hh:nn:ss", DateTime::Now());
            return View;
        });
}

std::string TInterfaceService::ListeningWords() const {
    return Listener->Active() ? "端口 " + std::to_string(Listener->Port()) : "未监听";
}

// Runs at start and again from ReloadAdmission, so each step first looks at what is already
// configured or running. An empty answer from HotelLink counts as no, and this desk then goes on
// to its own link.
void TInterfaceService::StartKeyLink(const TSysOption& Options) {
    if (KeyLink && !KeyLinkStatus.Now().Configured &&
        (!Options.KeyLinkConnect.empty() || Options.KeyLinkPort > 0))
        KeyLinkStatus.Configure(Options.KeyLinkConnect);
    // One link for the whole hotel: a desk of a ledger that has one makes that link's keys.
    if (DeskJobs && KeyLinkStatus.Now().Configured &&
        DeskJobs->HotelLink(std::chrono::seconds(5)).value_or(false)) {
        // KeyLink cannot be null here: DeskJobs is made only for the door lock, the kind whose
        // constructor makes KeyLink. A link already running on this desk is left as it is, without
        // this message.
        if (!KeyLinkClient && !KeyLink->Active()) {
            LogFile->Write(
                "本机不开钥匙接口（[SysOption] KeyLinkPort/KeyLinkConnect）：共享房间记录"
                "服务器上有酒店钥匙接口 (velahostra-link)，PMS 的钥匙请求经它送到本机发卡器");
            KeyLinkStatus.ServedElsewhere("酒店钥匙接口 (velahostra-link)");
        }
        return;
    }
    // The client does not replace the port: with both KeyLinkConnect and KeyLinkPort set, the
    // client is made here and the port is opened below as well.
    if (KeyLink && !KeyLinkClient && !Options.KeyLinkConnect.empty()) {
        LogFile->Write("钥匙接口将连接 " + Options.KeyLinkConnect +
                       "（[SysOption] KeyLinkConnect）");
        KeyLinkClient = std::make_unique<TKeyLinkClient>(
            Options.KeyLinkConnect, *LogFile,
            [this](TTcpConnection& Connection, std::chrono::milliseconds StartAfter) {
                ServeKeyLink(Connection, *LogFile, *SysOption, DoorlockRecordManager, Doorlock,
                             KeyLinks, StartAfter);
            });
    }
    if (!KeyLink || Options.KeyLinkPort <= 0)
        return;
    // The same hosts and caps as the door-lock port; monitoring hosts have no business here.
    KeyLinkGates.push_back(std::make_unique<TConnectionGate>(Options, *LogFile, false));
    KeyLink->SetAdmission(KeyLinkGates.back()->Rules());
    // On a reload the port is open already, and the rules just set are all it needed.
    if (KeyLink->Active())
        return;
    try {
        OpenInterfaceServer(*KeyLink, Options, Options.KeyLinkPort);
        LogFile->Write("钥匙接口已在端口 " + std::to_string(KeyLink->Port()) + " 上监听");
    } catch (const std::exception& Error) {
        // The door-lock port serves on; the log says why the key link does not.
        LogFile->Write(std::string("钥匙接口未能启动: ") + Error.what());
    }
}

void TInterfaceService::ReloadAdmission() {
    // Loaded into an object of its own, so SysOption, which connection threads read, does not
    // change under them. The interface's own port stays as it was opened, whatever number the file
    // now holds.
    TSysOption Fresh(SysOption->FileName);
    Fresh.SystemFileName = SysOption->SystemFileName;
    Fresh.Load();
    if (!Fresh.SystemFileProblem.empty())
        LogFile->Write("未读取 " + Fresh.SystemFileName + "：" + Fresh.SystemFileProblem +
                       "。在此之前只允许本机连接。");
    // Added rather than replaced, since a connection thread may still be using the previous gate;
    // after Start and two reloads the vector holds three. The vector has no lock: connection
    // threads reach a gate through the atomic pointer, so Start and ReloadAdmission must not
    // overlap.
    Gates.push_back(
        std::make_unique<TConnectionGate>(Fresh, *LogFile, Kind == TInterfaceKind::DoorLock));
    Listener->SetAdmission(Gates.back()->Rules());
    Gate = Gates.back().get();
    if (KeyLink && KeyLink->Active())
        StartKeyLink(Fresh);
    LogFile->Write("已重新读取 [SysOption] AllowedHosts、MonitorHosts 与连接上限（" +
                   Fresh.RootKeysFile() + "）：AllowedHosts=" + Fresh.AllowedHosts +
                   (Fresh.MonitorHosts.empty() ? "" : "，MonitorHosts=" + Fresh.MonitorHosts));
}

bool TInterfaceService::Serving() const {
    // A key link that is absent or not open does not count against the service; once open, it must
    // be ready too.
    return Listener->ReadyToAccept() &&
           (!KeyLink || !KeyLink->Active() || KeyLink->ReadyToAccept());
}

void TInterfaceService::Stop() {
    // The exchange lets just one caller through, and the flag also keeps RetryListen from opening
    // the port again.
    if (Stopped.exchange(true))
        return;
    // A request waiting for the shared ledger stops waiting (what it still has to write goes to
    // the outbox), so the connection threads end within the server's wait.
    if (Kind == TInterfaceKind::DoorLock && DoorlockRecordManager)
        DoorlockRecordManager->Interrupt();
    // The status page and the desk jobs go while Listener still exists, because their callbacks
    // read it through ListeningWords.
    StatusPage.reset();
    DeskJobs.reset();  // a key being made for the hotel link is finished and answered
    KeyLinks.EndAll(); // the PMS hears the link end, rather than finding it broken
    // Comes after EndAll, because stopping the client shuts its socket and nothing more could be
    // sent to the PMS.
    if (KeyLinkClient)
        KeyLinkClient->Stop();
    if (KeyLink && KeyLink->Active()) {
        // The timeout is caught here so that Listener is still closed below.
        try {
            KeyLink->Close();
        } catch (const EThreadTimeout&) {
            // its threads are waited for when it goes
        }
    }
    Listener->Close();
    Line(StopLine);
}

std::int64_t TInterfaceService::LastRequestMs() const {
    // The later of the two times counts: an XML request at 1000 and a key record at 2000 give
    // 2000.
    return Kind == TInterfaceKind::DoorLock ? std::max(LastRequest.load(), RequestCounts.LastMs())
                                            : LastRequest.load();
}

void TInterfaceService::TCPServerExecute(TTcpConnection& Connection) {
    // A request has been handled, answered or not, once ExecuteRequest is through with it; a
    // connection that merely ended brought none.
    const auto Handled = [this] {
        LastRequest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    };
    // A normal return and an unforeseen exception both count as a handled request; a lost, closed
    // or misdirected connection leaves LastRequest alone.
    try {
        const std::string Monitor = Gate.load()->MonitorOnly(Connection.Peer())
                                        ? Connection.Peer().ToString()
                                        : std::string();
        ExecuteRequest(Connection, Kind, [&] { return CreateHandler(Kind, Monitor); });
    } catch (const EConnLost&) {
        LogFile->Write("来自 " + Connection.Peer().ToString() +
                       " 的连接已关闭：对方已无应答（TCP 保活检测）");
        throw;
    } catch (const EUnwantedBytes& Misdirected) {
        LogFile->Write(
            "来自 " + Connection.Peer().ToString() +
            " 的连接发来钥匙接口的记录（STX…ETX），不是 XML 请求，连接已关闭：钥匙接口在 "
            "[SysOption] KeyLinkPort，请让 PMS 连接那个端口");
        Connection.Disconnect();
        return;
    } catch (const EConnClosedGracefully&) {
        throw;
    } catch (...) {
        Handled();
        throw;
    }
    Handled();
}

void OpenInterfaceServer(TTcpServer& Server, const TSysOption& Options, int Port) {
    // Checked before Open because a socket bound to port 0 gets an arbitrary free port, and 65536
    // cut to 16 bits would become 0.
    if (Port < 1 || Port > 65535)
        throw TTcpServer::BindError(Options.ListenAddress, Port, "the port is outside 1-65535");
    Server.Open(Options.ListenAddress, Port);
}

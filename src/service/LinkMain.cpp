// velahostra-link DIR: the hotel's one key link, for a PMS whose record interface admits one
// client. It needs the shared ledger and no encoder: each key request becomes a job for the desk
// of its encoder. Settings: DIR/Option.ini ([DoorlockOption] RoomStore, [SysOption]
// KeyLinkConnect or KeyLinkPort, AllowedHosts and the caps) and, installed, what decides who may
// connect and which ledger from /etc/velahostra/velahostra-link.ini alone. Its day log is in DIR.
// SIGTERM or SIGINT ends the link with LE and gives up the lease.

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "handlers/KeyLinkStatus.h"
#include "platform/DateTime.h"
#include "platform/InstallLayout.h"
#include "platform/InstanceLock.h"
#include "platform/IpAddress.h"
#include "platform/ProcessLimits.h"
#include "platform/TcpServer.h"
#include "service/ConnectionGate.h"
#include "service/HotelLink.h"
#include "service/InterfaceService.h"
#include "service/KeyLinkConnect.h"
#include "service/KeyLinkServe.h"
#include "service/StatusPage.h"
#include "service/StatusServer.h"
#include "store/ledger/LedgerConnection.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <systemd/sd-daemon.h>

namespace {

int Usage(bool Asked) {
    std::fprintf(Asked ? stdout : stderr,
                 "usage: velahostra-link DIR\n"
                 "  The hotel's one key link (velahostra-link.service): a PMS's record interface\n"
                 "  is served for every desk of the shared ledger. DIR/Option.ini names the\n"
                 "  ledger ([DoorlockOption] RoomStore, the link's role from velahostra-setup\n"
                 "  --prepare-ledger ... --link NAME) and the PMS ([SysOption] KeyLinkConnect=\n"
                 "  HOST:PORT, or KeyLinkPort=PORT where the PMS connects); the day log is\n"
                 "  written in DIR. Installed, RoomStore, AllowedHosts and the caps are read\n"
                 "  from /etc/velahostra/velahostra-link.ini alone (root's).\n");
    return Asked ? 0 : 2;
}

// The link's own root-owned settings file, beside the desks' one.
std::string LinkSystemFile() {
    const std::string Desks = InstallLayout::SystemFile();
    if (Desks.empty())
        return "";
    return (std::filesystem::path(Desks).parent_path() / "velahostra-link.ini").string();
}

// The PMS's side while this link holds the lease: the connection to a PMS that listens, or the
// port a PMS connects to.
class TPmsSide {
public:
    TPmsSide(const TSysOption& AOptions, TLogFile& ALog) : Options(AOptions), Log(ALog) {}
    void Open(const TKeyWork& Work) {
        std::lock_guard Lock(Mutex);
        KeyLinkStatus.Configure(Options.KeyLinkConnect);
        const auto Serve = [this, Work](TTcpConnection& Connection,
                                        std::chrono::milliseconds StartAfter) {
            ServeKeyRecords(Connection, Log, Options, Work, Links, StartAfter);
        };
        if (!Options.KeyLinkConnect.empty()) {
            Log.Write("钥匙接口将连接 " + Options.KeyLinkConnect +
                      "（[SysOption] KeyLinkConnect）");
            Client = std::make_unique<TKeyLinkClient>(Options.KeyLinkConnect, Log, Serve);
            return;
        }
        Gate = std::make_unique<TConnectionGate>(Options, Log, false);
        Server = std::make_unique<TTcpServer>([Serve](TTcpConnection& Connection) {
            KeyLinkStatus.Connected(Connection.Peer().ToString());
            Serve(Connection, std::chrono::milliseconds(0));
            KeyLinkStatus.Disconnected("对方已断开");
        });
        Server->SetAdmission(Gate->Rules());
        try {
            OpenInterfaceServer(*Server, Options, Options.KeyLinkPort);
            Log.Write("钥匙接口已在端口 " + std::to_string(Server->Port()) + " 上监听");
        } catch (const std::exception& Error) {
            Log.Write(std::string("钥匙接口未能启动: ") + Error.what());
            Server.reset();
        }
    }
    void Close() {
        std::lock_guard Lock(Mutex);
        Links.EndAll(); // the PMS hears the link end
        if (Client)
            Client->Stop();
        Client.reset();
        if (Server) {
            try {
                Server->Close();
            } catch (const std::exception&) {
                // its threads are waited for when it goes
            }
        }
        Server.reset();
        Gate.reset();
        KeyLinkStatus.Disconnected("本接口未持有租约");
    }

private:
    const TSysOption& Options;
    TLogFile& Log;
    std::mutex Mutex;
    TKeyLinks Links;
    std::unique_ptr<TConnectionGate> Gate;
    std::unique_ptr<TTcpServer> Server;
    std::unique_ptr<TKeyLinkClient> Client;
};

std::string LocalTime(std::chrono::system_clock::time_point When) {
    if (When.time_since_epoch().count() == 0)
        return "";
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(When);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    char Text[32];
    std::strftime(Text, sizeof Text, "%Y-%m-%d %H:%M:%S", &Local);
    return Text;
}

// Every desk and the link as IT's page shows them, read from the ledger at most once a second.
class TStatusSource {
public:
    explicit TStatusSource(THotelLink& AHotel) : Hotel(AHotel) {}
    TStatusView View() {
        std::lock_guard Lock(Mutex);
        const auto Now = std::chrono::steady_clock::now();
        if (Now - ReadAt >= std::chrono::seconds(1)) {
            ReadAt = Now;
            Kept = TStatusView{};
            try {
                for (const auto& Report : Hotel.DeskReports()) {
                    TDeskView Desk = DeskViewFrom(Report.Desk, Report.Computer, Report.Report);
                    Desk.SeenAgo = Report.SeenAgo;
                    Desk.SeenAt = Report.SeenAt;
                    Desk.Encoders = Report.Encoders;
                    Kept.Desks.push_back(std::move(Desk));
                }
            } catch (const ELedgerError& Error) {
                Kept.LedgerProblem = Error.Headline();
            }
            Kept.LedgerServers = Hotel.LedgerServers();
            Kept.LedgerServer = Hotel.LedgerServer();
        }
        TStatusView View = Kept;
        View.HasLink = true;
        View.Link = Hotel.Stats().Snapshot();
        const auto Link = KeyLinkStatus.Now();
        View.Link.Up = Link.Connected;
        View.Link.Since = LocalTime(Link.Since);
        return View;
    }

private:
    THotelLink& Hotel;
    std::mutex Mutex;
    std::chrono::steady_clock::time_point ReadAt{};
    TStatusView Kept;
};

int Run(std::string Dir) {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    RaiseOpenFileLimit();
    KeepNewFilesFromOthers();
    if (!std::filesystem::is_directory(Dir)) {
        std::fprintf(stderr, "velahostra-link: %s is not a directory\n", Dir.c_str());
        return 2;
    }
    if (Dir.back() != '/')
        Dir += '/';
    // One link per state directory: the directory names its lease.
    std::string Taken;
    TInstanceHolder Holder;
    const auto Instance = TInstanceLock::Take(Dir, Taken, "link", &Holder);
    if (!Instance) {
        std::fprintf(stderr, "velahostra-link: %s\n", Taken.c_str());
        return 1;
    }
    TSysOption Options(Dir + "Option.ini");
    Options.SystemFileName = LinkSystemFile();
    Options.Load();
    TLogFile Log(TLogFile::NameFor(Dir, DateTime::Now()), Options);
    // The reason for IT at the console (and in the journal), and in the day log with the rest.
    const auto Fail = [&](const std::string& Why, const std::string& Logged) {
        std::fprintf(stderr, "velahostra-link: %s\n", Why.c_str());
        Log.Write("酒店钥匙接口未启动：" + Logged);
        return 2;
    };
    if (!Options.SystemFileProblem.empty())
        return Fail("cannot use " + Options.SystemFileName + ": " + Options.SystemFileProblem +
                        "; it must be root's, writable by root alone (velahostra-setup writes it)",
                    "无法使用 " + Options.SystemFileName + "：" + Options.SystemFileProblem +
                        "（须归 root 所有、只有 root 可写）");
    if (Options.RoomStore.empty())
        return Fail("no ledger: set [DoorlockOption] RoomStore to the link's connection string "
                    "(velahostra-setup --prepare-ledger ADMIN --link NAME prints it)",
                    "未设置 [DoorlockOption] RoomStore（velahostra-setup --prepare-ledger ADMIN "
                    "--link NAME 给出连接串）");
    if (Options.KeyLinkConnect.empty() && Options.KeyLinkPort <= 0)
        return Fail("no PMS: set [SysOption] KeyLinkConnect=HOST:PORT (the PMS listens) or "
                    "KeyLinkPort=PORT (the PMS connects)",
                    "未设置 [SysOption] KeyLinkConnect=主机:端口（PMS 监听）或 KeyLinkPort=端口"
                    "（PMS 连接本机）");
    Log.Write("酒店钥匙接口启动（" + Dir + "）");
    TPmsSide Pms(Options, Log);
    {
        THotelLink Hotel(Options, Log, Options.RoomStore, Dir, [&](THotelLink& Link, bool Held) {
            if (Held)
                Pms.Open(Link.Work());
            else
                Pms.Close();
        });
        TStatusSource Source(Hotel);
        const auto Status = TStatusPage::Start(Options, Log, [&Source] { return Source.View(); });
        sd_notify(0, "READY=1");
        int Signal = 0;
        sigwait(&Signals, &Signal);
        sd_notify(0, "STOPPING=1");
        Log.Write("酒店钥匙接口收到终止信号，结束");
        Pms.Close();
    }
    Log.Write("酒店钥匙接口已停止");
    return 0;
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc == 2 && (std::strcmp(Argv[1], "--help") == 0 || std::strcmp(Argv[1], "-h") == 0))
        return Usage(true);
    if (Argc != 2 || Argv[1][0] == '-')
        return Usage(false);
    try {
        return Run(Argv[1]);
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "velahostra-link: %s\n", Error.what());
        return 1;
    }
}

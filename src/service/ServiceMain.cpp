// velahostra-service: the door-lock interface without any window, for a computer without a
// desktop and for systemd. Same options, log, store, driver and request handling as the window
// program; SIGTERM or SIGINT shuts it down in the same order, and a second one during a shutdown
// that waits for a hung encoder ends it at once.

#include "config/InterfaceKind.h"
#include "config/LogFileUnit.h"
#include "platform/InstanceLock.h"
#include "platform/Privileges.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "service/InstanceMessages.h"
#include "service/InterfaceService.h"
#include "service/ProgramHost.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT (and SIGHUP, the reload) are taken by sigwait alone: every thread made from
// here on blocks them.
sigset_t TerminationSignals() {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    return Signals;
}

int Run() {
    const sigset_t Signals = TerminationSignals();
    sigset_t Waited = Signals;
    sigaddset(&Waited, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &Waited, nullptr);
    RaiseOpenFileLimit();
    KeepNewFilesFromOthers();
    const std::string Dir = StateDir();
    // Started by root (by hand, or a unit without User=), it works as the state directory's
    // owner: nothing the operators' group can plant there is used with root's rights.
    if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
        std::fprintf(stderr, "velahostra-service: %s\n", Why.c_str());
        return 1;
    }
    std::string Why;
    TInstanceHolder Holder;
    const auto Instance = TInstanceLock::Take(Dir, Why, "service", &Holder);
    if (!Instance) {
        if (!Holder.Pid.empty() || !Holder.Kind.empty())
            std::fprintf(stderr, "velahostra-service: %s\n",
                         InstanceHeldMessage(Holder, Dir, Why).c_str());
        std::fprintf(stderr, "velahostra-service: %s\n", Why.c_str());
        return 1;
    }

    TProgramHost Host(Dir, ProgramDir());
    Host.StartEncoder({}); // no desktop, no option dialog
    TInterfaceService Service(TInterfaceKind::DoorLock,
                              [](const std::string& Line) { LogFile->Write(Line); });
    try {
        Service.Start();
    } catch (const std::exception& Error) {
        // Without its port the service is of no use (the log says why): let systemd try again.
        std::fprintf(stderr, "velahostra-service: %s\n", Error.what());
        return 1;
    }
    sd_notify(0, "READY=1");

    // SIGHUP (systemctl reload): who may connect is read again; the service goes on. With
    // systemd's watchdog on, it hears the service is alive only while every port has a thread
    // accepting: a service that stopped serving is restarted.
    std::uint64_t WatchdogUsec = 0;
    const bool Watchdog = sd_watchdog_enabled(0, &WatchdogUsec) > 0 && WatchdogUsec > 0;
    const std::uint64_t TickUsec = Watchdog ? std::max<std::uint64_t>(WatchdogUsec / 3, 1000) : 0;
    const timespec Tick{static_cast<time_t>(TickUsec / 1000000),
                        static_cast<long>(TickUsec % 1000000) * 1000};
    bool WasServing = true;
    for (;;) {
        int Signal = 0;
        if (Watchdog) {
            Signal = sigtimedwait(&Waited, nullptr, &Tick);
            if (Signal < 0) {
                const bool Serving = Service.Serving();
                if (Serving)
                    sd_notify(0, "WATCHDOG=1");
                else if (WasServing)
                    LogFile->Write("有端口没有线程接受连接：不再向 systemd 报告存活，服务将被重启");
                WasServing = Serving;
                continue;
            }
        } else if (sigwait(&Waited, &Signal) != 0) {
            break;
        }
        if (Signal != SIGHUP)
            break;
        sd_notify(0, "RELOADING=1");
        Service.ReloadAdmission();
        sd_notify(0, "READY=1");
    }
    sd_notify(0, "STOPPING=1");
    std::atomic<bool> Done{false};
    std::thread Shutdown([&] {
        try {
            Service.Stop();
        } catch (const std::exception& Error) {
            LogFile->Write(Error.what());
        }
        Host.StopEncoder();
        Done = true;
    });
    // The orderly shutdown waits for a running encoder call; a second signal does not.
    const timespec Poll{0, 100'000'000};
    while (!Done) {
        if (sigtimedwait(&Signals, nullptr, &Poll) > 0) {
            LogFile->Write("关闭过程中再次收到终止信号，放弃仍在进行的编码器调用，程序立即退出");
            ::_exit(1);
        }
    }
    Shutdown.join();
    return 0;
}

} // namespace

int main(int Argc, char** Argv) {
    // It takes no arguments: anything given is answered with its usage, and nothing starts.
    if (Argc > 1) {
        const bool Asked = std::strcmp(Argv[1], "--help") == 0 || std::strcmp(Argv[1], "-h") == 0;
        std::fprintf(
            Asked ? stdout : stderr,
            "usage: velahostra-service\n"
            "  The door-lock interface without a window, for systemd "
            "(velahostra-interface.service).\n"
            "  It takes no arguments: its settings are Option.ini in the state directory "
            "and, when installed,\n"
            "  /etc/velahostra/velahostra.ini (see man velahostra-setup and the README).\n");
        return Asked ? 0 : 2;
    }
    try {
        return Run();
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "velahostra-service: %s\n", Error.what());
        if (LogFile)
            LogFile->Write(Error.what());
        return 1;
    }
}

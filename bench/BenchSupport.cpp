/*
 * Gives the benchmarks their common tools: a small blocking TCP client, a handle for child
 * processes, latency statistics and readers for /proc and for the cluster's state file. A
 * measurement usually takes a number from FreePort, starts a TProcess on it, waits with
 * WaitAccepting and then calls TimedRequest, which joins Connect and Exchange for one request. The
 * times go to Percentiles. Failures come back as -1 or false, so callers have to check before they
 * use a value.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace Bench {

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one. The
// socket is closed again, so the number is not reserved and should be put to use soon.
int FreePort() {
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Length = sizeof Address;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    close(Fd);
    return ntohs(Address.sin_port);
}

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps processes
// started later from inheriting it, as their copy would hold the connection open after it is
// closed here. TCP_NODELAY sends a small request at once instead of waiting for an
// acknowledgement.
int Connect(int Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        close(Fd);
        return -1;
    }
    const int On = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    return Fd;
}

// Pending belongs to one connection: bytes received after an answer's NUL stay in it and start the
// next answer. There is no timeout, so a server that neither answers nor closes blocks the caller.
// MSG_NOSIGNAL turns a closed peer into a failed send instead of a signal that would end the
// benchmark.
bool Exchange(int Fd, const std::string& Request, std::string& Pending) {
    if (send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(Request.size()))
        return false;
    char Buffer[4096];
    for (;;) {
        if (const size_t Nul = Pending.find('\0'); Nul != std::string::npos) {
            // A failed card operation is quick and must not pass for a fast one.
            const bool Succeeded =
                Pending.substr(0, Nul).find("<ResultCode>200<") != std::string::npos;
            Pending.erase(0, Nul + 1);
            return Succeeded;
        }
        const ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
        if (N <= 0)
            return false;
        Pending.append(Buffer, static_cast<size_t>(N));
    }
}

bool WaitAccepting(int Port, std::chrono::milliseconds Limit) {
    const auto End = Clock::now() + Limit;
    while (Clock::now() < End) {
        if (const int Fd = Connect(Port); Fd >= 0) {
            close(Fd);
            return true;
        }
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// The parent goes on right after the fork and is not told when the program cannot be executed;
// callers notice because the port does not accept. The child leaves with _exit so that output
// buffered by the parent is not written twice. Exe should be absolute, because the directory
// changes first.
TProcess::TProcess(const std::string& Exe, const std::vector<std::string>& Args,
                   const std::string& Dir, bool Offscreen) {
    Pid = fork();
    if (Pid == 0) {
        if (chdir(Dir.c_str()) != 0)
            _exit(126);
        if (Offscreen)
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::vector<char*> Argv{const_cast<char*>(Exe.c_str())};
        for (const auto& Arg : Args)
            Argv.push_back(const_cast<char*>(Arg.c_str()));
        Argv.push_back(nullptr);
        const int Null = ::open("/dev/null", O_WRONLY);
        dup2(Null, STDOUT_FILENO);
        dup2(Null, STDERR_FILENO);
        execv(Exe.c_str(), Argv.data());
        _exit(127);
    }
}

void TProcess::Stop(int Signal) {
    // Also covers a failed fork: kill with -1 would signal every process the user may reach.
    if (Pid <= 0)
        return;
    kill(Pid, Signal);
    // Allows 3000 waits of 10 ms, thus about 30 seconds, for an orderly exit before the process is
    // killed.
    for (int I = 0; I < 3000 && waitpid(Pid, nullptr, WNOHANG) == 0; ++I)
        std::this_thread::sleep_for(10ms);
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
}

long TProcess::StatusKiB(const std::string& Field) const {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    // Field is the start of a line with its colon, such as VmRSS:. From "VmRSS: 51200 kB" the
    // number parser skips the blanks and stops at the unit, giving 51200. A missing field or an
    // ended process gives -1.
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind(Field, 0) == 0)
            return std::stol(Line.substr(Field.size()));
    return -1;
}

TStats Percentiles(std::vector<double> Samples) {
    std::sort(Samples.begin(), Samples.end());
    TStats Stats;
    Stats.Count = Samples.size();
    if (!Samples.empty()) {
        // With 1000 sorted samples the median is element 500 and the 99th percentile element 990.
        // The rate assumes requests made one after another: a mean of 200 us gives 5000 per
        // second.
        Stats.P50Us = Samples[Samples.size() / 2];
        Stats.P99Us = Samples[std::min(Samples.size() - 1, Samples.size() * 99 / 100)];
        double Sum = 0;
        for (const double S : Samples)
            Sum += S;
        Stats.Rps = 1e6 * static_cast<double>(Samples.size()) / Sum;
    }
    return Stats;
}

double TimedRequest(int Port, const std::string& Request) {
    const auto Begin = Clock::now();
    const int Fd = Connect(Port);
    if (Fd < 0)
        return -1;
    std::string Pending;
    const bool Ok = Exchange(Fd, Request, Pending);
    close(Fd);
    return Ok ? std::chrono::duration<double, std::micro>(Clock::now() - Begin).count() : -1;
}

// CPU seconds of a process and its children (the postmaster and its backends): each one's time
// on a processor to the nanosecond from /proc/PID/schedstat (utime + stime come in clock ticks,
// and forty backends' rounding outweighed what an idle one costs), and for the children that
// have ended (a backend that closed, an autovacuum worker) the root's cutime + cstime.
double TreeCpu(pid_t Root) {
    const double Tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto Ran = [&](const fs::path& Process, double User, double System) {
        std::ifstream Sched(Process / "schedstat");
        double Nanoseconds = 0;
        return Sched >> Nanoseconds ? Nanoseconds / 1e9 : (User + System) / Tick;
    };
    double Sum = 0;
    for (const auto& Entry : fs::directory_iterator("/proc")) {
        const std::string Name = Entry.path().filename();
        if (Name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream Stat(Entry.path() / "stat");
        std::string Line;
        if (!std::getline(Stat, Line))
            continue;
        // The command name stands in brackets and may itself hold spaces or brackets, so the
        // fields are counted from the last closing one. After state and parent, nine fields are
        // skipped to reach the four CPU times.
        const size_t Paren = Line.rfind(')');
        if (Paren == std::string::npos)
            continue;
        std::istringstream Fields(Line.substr(Paren + 2));
        std::string State;
        long Parent = 0;
        Fields >> State >> Parent;
        std::string Skip;
        for (int I = 0; I < 9; ++I)
            Fields >> Skip;
        double User = 0, System = 0, EndedUser = 0, EndedSystem = 0;
        Fields >> User >> System >> EndedUser >> EndedSystem;
        if (std::stol(Name) == Root)
            Sum += Ran(Entry.path(), User, System) + (EndedUser + EndedSystem) / Tick;
        else if (Parent == Root)
            Sum += Ran(Entry.path(), User, System);
    }
    return Sum;
}

// Each value is what follows the equals sign, taken as it stands. Other lines are ignored, a
// repeated key replaces the earlier value, and an unreadable file leaves the fields at their
// defaults.
TClusterState ReadClusterState(const std::string& Path) {
    TClusterState State;
    std::ifstream In(Path);
    for (std::string Line; std::getline(In, Line);) {
        if (Line.rfind("PGDIR=", 0) == 0)
            State.Dir = Line.substr(6);
        if (Line.rfind("PGPORT=", 0) == 0)
            State.Port = Line.substr(7);
        if (Line.rfind("PGPASSFILE=", 0) == 0)
            State.PassFile = Line.substr(11);
    }
    return State;
}

} // namespace Bench

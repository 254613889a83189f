// velahostra-bench: measures what the door-lock interface adds for a PMS against the protocol's
// physical limit, in one run on one machine, and prints one table of ratios.
//
//   velahostra-bench BIN_DIR [--quick] [--only strict|ledger]
//
// --only measures one row (with its system-call count, for strict) and prints no summary.
//
// BIN_DIR holds velahostra-interface, libLevelLock.so, bench-baseline-server and
// bench-empty-window (build/bin of a Release build).

#include "config/LogFileUnit.h"
#include "handlers/RequestLoop.h"
#include "service/InterfaceService.h"
#include "service/ProgramHost.h"
#include "store/ClientDatabase.h"
#include "store/SharedLedger.h"

#include <libpq-fe.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct TStats {
    double P50Us = 0, P99Us = 0, Rps = 0;
    size_t Count = 0;
};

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

// Sends one request and reads its response; false when the connection ended first or the
// answer is not a success.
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

class TProcess {
public:
    TProcess(const std::string& Exe, const std::vector<std::string>& Args, const std::string& Dir,
             bool Offscreen) {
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
    ~TProcess() { Stop(); }
    void Stop(int Signal = SIGTERM) {
        if (Pid <= 0)
            return;
        kill(Pid, Signal);
        for (int I = 0; I < 3000 && waitpid(Pid, nullptr, WNOHANG) == 0; ++I)
            std::this_thread::sleep_for(10ms);
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
    pid_t Id() const { return Pid; }
    long RssKiB() const { return StatusKiB("VmRSS:"); }
    // The most resident memory the process ever had.
    long PeakKiB() const { return StatusKiB("VmHWM:"); }

private:
    long StatusKiB(const std::string& Field) const {
        std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
        for (std::string Line; std::getline(Status, Line);)
            if (Line.rfind(Field, 0) == 0)
                return std::stol(Line.substr(Field.size()));
        return -1;
    }

    pid_t Pid = -1;
};

// p50 and p99 of the samples (microseconds), and the rate one client making them in a row reaches.
TStats Percentiles(std::vector<double> Samples) {
    std::sort(Samples.begin(), Samples.end());
    TStats Stats;
    Stats.Count = Samples.size();
    if (!Samples.empty()) {
        Stats.P50Us = Samples[Samples.size() / 2];
        Stats.P99Us = Samples[std::min(Samples.size() - 1, Samples.size() * 99 / 100)];
        double Sum = 0;
        for (const double S : Samples)
            Sum += S;
        Stats.Rps = 1e6 * static_cast<double>(Samples.size()) / Sum;
    }
    return Stats;
}

// Latency of Count requests (after Warmup) from Clients threads; Keep holds one connection per
// client, otherwise each request opens its own.
TStats Measure(int Port, const std::function<std::string(size_t)>& Request, int Clients, bool Keep,
               size_t Count, size_t Warmup) {
    std::vector<std::vector<double>> Samples(static_cast<size_t>(Clients));
    std::atomic<size_t> Next{0};
    std::atomic<size_t> Failures{0};
    const size_t Total = Count + Warmup;
    Clock::time_point Start{};
    std::atomic<bool> Started{false};
    std::vector<std::thread> Threads;
    for (int C = 0; C < Clients; ++C)
        Threads.emplace_back([&, C] {
            int Fd = -1;
            std::string Pending;
            for (size_t I; (I = Next++) < Total;) {
                if (I == Warmup && !Started.exchange(true))
                    Start = Clock::now();
                const auto Begin = Clock::now();
                if (Fd < 0) {
                    while ((Fd = Connect(Port)) < 0)
                        std::this_thread::sleep_for(1ms);
                    Pending.clear();
                }
                if (!Exchange(Fd, Request(I), Pending))
                    ++Failures;
                if (!Keep) {
                    close(Fd);
                    Fd = -1;
                }
                if (I >= Warmup)
                    Samples[static_cast<size_t>(C)].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - Begin).count());
            }
            if (Fd >= 0)
                close(Fd);
        });
    for (auto& Thread : Threads)
        Thread.join();
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    std::vector<double> All;
    for (const auto& S : Samples)
        All.insert(All.end(), S.begin(), S.end());
    TStats Stats = Percentiles(std::move(All));
    Stats.Rps = static_cast<double>(Stats.Count) / Seconds;
    if (Failures > 0)
        std::fprintf(stderr, "bench: %zu requests got no response\n", Failures.load());
    return Stats;
}

struct TRow {
    std::string Scenario;
    TStats Program, Baseline;
    std::string BaselineName;
};

// Program and baseline measured in alternating rounds, so that drift of the machine (disk flushes,
// other work) falls on both alike. The rounds' percentiles are averaged.
void Compare(TRow& Row, int ProgramPort, int BaselinePort,
             const std::function<std::string(size_t)>& Request, int Clients, bool Keep,
             size_t Count, size_t Warmup) {
    constexpr int Rounds = 5;
    const auto Merge = [](TStats& Into, const TStats& Part, int Round) {
        Into.P50Us = (Into.P50Us * Round + Part.P50Us) / (Round + 1);
        Into.P99Us = (Into.P99Us * Round + Part.P99Us) / (Round + 1);
        Into.Rps = (Into.Rps * Round + Part.Rps) / (Round + 1);
        Into.Count += Part.Count;
    };
    for (int Round = 0; Round < Rounds; ++Round) {
        Merge(Row.Program, Measure(ProgramPort, Request, Clients, Keep, Count / Rounds, Warmup),
              Round);
        Merge(Row.Baseline, Measure(BaselinePort, Request, Clients, Keep, Count / Rounds, Warmup),
              Round);
    }
}

const std::string Read =
    "<DoorRequest type=\"ReadCard\"><Head/></DoorRequest>" + std::string(1, '\0');

std::string Issue(size_t I, bool Keep) {
    // Alternating first cards and copies over fifty rooms.
    const std::string Room = std::to_string(1 + I % 50);
    return "<DoorRequest type=\"IssueCard\"><Head/><RegisterId>B" + std::to_string(I) +
           "</RegisterId><B>01</B><F>02</F><R>" + Room +
           "</R><Guest>Bench</Guest><D>2024-03-01</D><T>14:00:00</T><D>2099-03-03</D>"
           "<T>12:00:00</T><Copy>" +
           ((I / 50) % 2 ? "1" : "0") + "</Copy>" + (Keep ? "<Keep>1</Keep>" : "") +
           "</DoorRequest>" + std::string(1, '\0');
}

// A program directory of the real executable in a temporary folder.
class TProgram {
public:
    TProgram(const fs::path& Bin, const std::string& Options, bool Database) {
        char Template[] = "/tmp/velahostra-bench-XXXXXX";
        Dir = mkdtemp(Template);
        for (const char* Name : {"velahostra-interface", "libLevelLock.so"})
            fs::copy_file(Bin / Name, Dir / Name);
        Port = FreePort();
        std::ofstream(Dir / "Option.ini")
            << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
            << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n"
            << Options;
        std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nDelayMs=0\r\n";
        if (Database)
            CreateClientDatabase((Dir / "Client.mdb").string());
    }
    ~TProgram() {
        Process.reset();
        fs::remove_all(Dir);
    }
    void Start() {
        Process.emplace((Dir / "velahostra-interface").string(), std::vector<std::string>{}, "/",
                        true);
        if (!WaitAccepting(Port, 30s))
            std::fprintf(stderr, "bench: the program did not start listening\n");
    }
    fs::path Dir;
    int Port = 0;
    std::optional<TProcess> Process;
};

void PrintRow(const TRow& R) {
    std::printf("%-52s %9.0f %9.0f %9.0f | %-4s %8.0f %8.0f %8.0f | %6.2f\n", R.Scenario.c_str(),
                R.Program.P50Us, R.Program.P99Us, R.Program.Rps, R.BaselineName.c_str(),
                R.Baseline.P50Us, R.Baseline.P99Us, R.Baseline.Rps,
                R.Baseline.P50Us > 0 ? R.Program.P50Us / R.Baseline.P50Us : 0.0);
    std::fflush(stdout);
}

// The protocol's physical limit inside this process: a thread per connection that reads up to the
// NUL and answers the program's ReadCard bytes.
class TBareServer {
public:
    TBareServer() {
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int On = 1;
        setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        socklen_t Length = sizeof Address;
        getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
        Port = ntohs(Address.sin_port);
        listen(Listener, 64);
        Acceptor = std::thread([this] {
            for (int Fd; (Fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                std::thread([Fd] {
                    static const std::string Answer =
                        "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                        "<ResultMessage>读卡成功</ResultMessage><CardNo>169552957</CardNo>"
                        "</DoorResponse>" +
                        std::string(1, '\0');
                    char Buffer[4096];
                    for (ssize_t N; (N = recv(Fd, Buffer, sizeof Buffer, 0)) > 0;)
                        if (std::memchr(Buffer, 0, static_cast<size_t>(N))) {
                            send(Fd, Answer.data(), Answer.size(), MSG_NOSIGNAL);
                            break;
                        }
                    close(Fd);
                }).detach();
        });
    }
    ~TBareServer() {
        shutdown(Listener, SHUT_RDWR);
        close(Listener);
        Acceptor.join();
    }
    int Port = 0;

private:
    int Listener = -1;
    std::thread Acceptor;
};

// One request on a new connection; its latency in microseconds, or a negative number when it
// failed.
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

double TimedRead(int Port) {
    return TimedRequest(Port, Read);
}

// Program and baseline measured request by request in turn, each on a new connection, so that
// whatever the machine does meanwhile falls on both alike.
void Interleaved(TRow& Row, int ProgramPort, int BaselinePort,
                 const std::function<std::string(size_t)>& Request, size_t Count, size_t Warmup) {
    std::vector<double> Program, Baseline;
    size_t Failed = 0;
    for (size_t I = 0; I < Count + Warmup; ++I) {
        const std::string Bytes = Request(I);
        const double P = TimedRequest(ProgramPort, Bytes), B = TimedRequest(BaselinePort, Bytes);
        if (P < 0 || B < 0)
            ++Failed;
        else if (I >= Warmup) {
            Program.push_back(P);
            Baseline.push_back(B);
        }
    }
    if (Failed > 0)
        std::fprintf(stderr, "bench: %zu requests got no response\n", Failed);
    Row.Program = Percentiles(Program);
    Row.Baseline = Percentiles(Baseline);
}

// The strict ReadCard row: the program's service and the bare server in this one process,
// measured request by request in turn, each on a new connection, log on, the simulator's journal
// off.
TRow StrictRead(const fs::path& Bin, size_t Count, size_t Warmup) {
    char Template[] = "/tmp/velahostra-bench-s-XXXXXX";
    const fs::path Dir = mkdtemp(Template);
    fs::copy_file(Bin / "libLevelLock.so", Dir / "libLevelLock.so");
    const int Port = FreePort();
    std::ofstream(Dir / "Option.ini")
        << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
        << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n";
    std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nJournal=0\r\n";
    setenv("LEVELLOCK_SIM_DIR", Dir.c_str(), 1);
    TRow Row{"ReadCard, strict: one process, in turn, journal off", {}, {}, "bare"};
    {
        TProgramHost Host(Dir.string() + "/", Dir.string() + "/");
        Host.StartEncoder({});
        TInterfaceService Service(TInterfaceKind::DoorLock,
                                  [](const std::string& Line) { LogFile->Write(Line); });
        Service.Start();
        TBareServer Bare;
        Interleaved(
            Row, Port, Bare.Port, [](size_t) { return Read; }, Count, Warmup);
        Service.Stop();
    }
    unsetenv("LEVELLOCK_SIM_DIR");
    fs::remove_all(Dir);
    return Row;
}

// System calls the program (velahostra-service, log on, journal off) makes per ReadCard on a new
// connection: perf's count of every system call entry while Requests are served; 0 when perf
// cannot watch the process.
double SyscallsPerRead(const fs::path& Bin, int Requests) {
    char Template[] = "/tmp/velahostra-bench-c-XXXXXX";
    const fs::path Dir = mkdtemp(Template);
    for (const char* Name : {"velahostra-service", "libLevelLock.so"})
        fs::copy_file(Bin / Name, Dir / Name);
    const int Port = FreePort();
    std::ofstream(Dir / "Option.ini")
        << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
        << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n";
    std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nJournal=0\r\n";
    double PerRequest = 0;
    {
        TProcess Program((Dir / "velahostra-service").string(), {}, "/", false);
        if (WaitAccepting(Port, 30s)) {
            for (int I = 0; I < 200; ++I)
                TimedRead(Port);
            const std::string Out = (Dir / "perf.csv").string();
            TProcess Perf("/usr/bin/perf",
                          {"stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", Out, "-p",
                           std::to_string(Program.Id())},
                          "/", false);
            std::this_thread::sleep_for(500ms); // perf attaches
            for (int I = 0; I < Requests; ++I)
                TimedRead(Port);
            Perf.Stop(SIGINT);
            std::ifstream In(Out);
            for (std::string Line; std::getline(In, Line);)
                if (Line.find("raw_syscalls:sys_enter") != std::string::npos &&
                    std::isdigit(static_cast<unsigned char>(Line[0])))
                    PerRequest = std::stod(Line) / Requests;
        }
    }
    fs::remove_all(Dir);
    return PerRequest;
}

double MedianStartupMs(const std::function<std::optional<TProcess>(int)>& Launch, int Runs) {
    std::vector<double> Times;
    for (int I = 0; I < Runs; ++I) {
        const int Port = FreePort();
        const auto Begin = Clock::now();
        auto Process = Launch(Port);
        if (!WaitAccepting(Port, 30s))
            continue;
        Times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Begin).count());
    }
    std::sort(Times.begin(), Times.end());
    return Times.empty() ? 0 : Times[Times.size() / 2];
}

// CardInfo over a record whose guest name is 60 MB (stored before the ledger refused such values):
// the server clips what it sends, so the answer is as quick and the desk as small as ever. Prints
// the time of the slowest of five and the desk's peak resident memory.
void HugeGuestName(const std::string& ConnInfo, TProgram& Program) {
    PGconn* Admin = PQconnectdb(ConnInfo.c_str());
    for (const char* Sql :
         {"alter table T_IssueCardRecord drop constraint if exists ck_issuecardrecord_sizes",
          "insert into T_IssueCardRecord(CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
          "LastCheckInTime, CheckInTime, CheckOutTime) values ('169552957', '000199', false, "
          "repeat('名', 20000000), localtimestamp + interval '1 day', localtimestamp, "
          "localtimestamp, localtimestamp + interval '2 days')"}) {
        PGresult* Done = PQexec(Admin, Sql);
        if (PQresultStatus(Done) != PGRES_COMMAND_OK)
            throw std::runtime_error(PQerrorMessage(Admin));
        PQclear(Done);
    }
    PQfinish(Admin);
    const std::string CardInfo = "<Request type=\"CardInfo\"/>" + std::string(1, '\0');
    double Slowest = 0;
    for (int I = 0; I < 5; ++I)
        Slowest = std::max(Slowest, TimedRequest(Program.Port, CardInfo));
    std::printf("%-52s %9.0f us (slowest of 5; negative: failed), desk peak %ld MiB\n",
                "CardInfo, 60 MB guest name stored", Slowest, Program.Process->PeakKiB() / 1024);
}

// The shared ledger: a throw-away PostgreSQL cluster on this machine, one database, against a
// baseline making the same two commits there. Empty when no cluster could be started.
std::optional<TRow> LedgerIssue(const fs::path& Bin, const fs::path& BaseDir,
                                const std::function<std::string(size_t)>& IssueRequest, size_t N,
                                size_t Warm) {
    std::optional<TRow> LedgerRow;
    {
        const std::string State = (BaseDir / "ledger.env").string();
        const std::string Cluster = VELAHOSTRA_LEDGER_CLUSTER;
        if (std::system((Cluster + " start '" + State + "' >/dev/null").c_str()) == 0) {
            std::string Port, PassFile;
            std::ifstream In(State);
            for (std::string Line; std::getline(In, Line);) {
                if (Line.rfind("PGPORT=", 0) == 0)
                    Port = Line.substr(7);
                if (Line.rfind("PGPASSFILE=", 0) == 0)
                    PassFile = Line.substr(11);
            }
            const auto Info = [&](const char* Db) {
                return "host=127.0.0.1 port=" + Port + " user=ledger dbname=" + Db +
                       " passfile=" + PassFile;
            };
            {
                PGconn* Admin = PQconnectdb(Info("postgres").c_str());
                PGresult* Created = PQexec(Admin, "create database bench");
                if (PQresultStatus(Created) != PGRES_COMMAND_OK)
                    throw std::runtime_error(PQerrorMessage(Admin));
                PQclear(Created);
                PQfinish(Admin);
            }
            CreateLedgerSchema(Info("bench"));
            const int PortC = FreePort();
            TProcess BaselineC((Bin / "bench-baseline-server").string(),
                               {std::to_string(PortC), "--ledger", Info("bench")}, "/", false);
            WaitAccepting(PortC, 10s);
            TProgram Program(Bin,
                             "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                             "RoomStore=" +
                                 Info("bench") + "\r\n",
                             false);
            Program.Start();
            TRow Row{"IssueCard, shared ledger, log on, journal on", {}, {}, "(c)"};
            // Request by request: run in blocks, each side's PostgreSQL backend would be measured
            // warm from its own previous statement, which a desk's card every few minutes never is.
            Interleaved(Row, Program.Port, PortC, IssueRequest, N / 3, Warm / 10);
            PrintRow(Row);
            LedgerRow = Row;
            HugeGuestName(Info("bench"), Program);
        } else {
            std::fprintf(stderr, "bench: no PostgreSQL cluster could be started; the ledger row "
                                 "is left out\n");
        }
        if (std::system((Cluster + " stop '" + State + "' >/dev/null 2>&1").c_str()) != 0)
            std::fprintf(stderr, "bench: the PostgreSQL cluster could not be removed\n");
    }
    return LedgerRow;
}

} // namespace

int main(int Argc, char** Argv) {
    bool Quick = false;
    std::string Only;
    for (int I = 2; I < Argc; ++I) {
        if (std::strcmp(Argv[I], "--quick") == 0)
            Quick = true;
        else if (std::strcmp(Argv[I], "--only") == 0 && I + 1 < Argc)
            Only = Argv[++I];
        else
            Argc = 0;
    }
    if (Argc < 2 || (!Only.empty() && Only != "strict" && Only != "ledger")) {
        std::fprintf(stderr, "usage: velahostra-bench BIN_DIR [--quick] [--only strict|ledger]\n");
        return 2;
    }
    const fs::path Bin = fs::absolute(Argv[1]);
    const size_t N = Quick ? 300 : 3000, Warm = Quick ? 30 : 200;
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
    const int IdleConnections = static_cast<int>(std::min<rlim_t>(10000, Limit.rlim_max - 200));

    std::printf("%-52s %9s %9s %9s | %-4s %8s %8s %8s | %6s\n", "scenario", "p50 us", "p99 us",
                "req/s", "base", "p50 us", "p99 us", "req/s", "ratio");

    // Baselines.
    const int PortA = FreePort();
    TProcess BaselineA((Bin / "bench-baseline-server").string(), {std::to_string(PortA)}, "/",
                       false);
    WaitAccepting(PortA, 10s);
    char Template[] = "/tmp/velahostra-bench-b-XXXXXX";
    const fs::path BaseDir = mkdtemp(Template);
    CreateClientDatabase((BaseDir / "Client.mdb").string());
    const int PortB = FreePort();
    TProcess BaselineB((Bin / "bench-baseline-server").string(),
                       {std::to_string(PortB), "--database", (BaseDir / "Client.mdb").string()},
                       "/", false);
    WaitAccepting(PortB, 10s);

    const auto IssueRequest = [](size_t I) { return Issue(I, false); };
    if (Only == "ledger") {
        if (const auto Row = LedgerIssue(Bin, BaseDir, IssueRequest, N, Warm))
            std::printf("\nshared-ledger IssueCard %.2fx (goal 1.3)\n",
                        Row->Program.P50Us / Row->Baseline.P50Us);
        fs::remove_all(BaseDir);
        return 0;
    }

    // First, on a machine not yet warmed by the other rows' processes.
    const TRow Strict = StrictRead(Bin, N, Warm);
    PrintRow(Strict);
    const int Counted = Quick ? 300 : 2000;
    const double Syscalls = SyscallsPerRead(Bin, Counted);
    if (Only == "strict") {
        std::printf(
            "\nstrict ReadCard %.2fx (goal 1.5), %.1f system calls per ReadCard (goal 25)\n",
            Strict.Program.P50Us / Strict.Baseline.P50Us, Syscalls);
        fs::remove_all(BaseDir);
        return 0;
    }

    const auto ReadRequest = [](size_t) { return Read; };
    std::vector<TRow> Rows;
    double UnloadedReadP50 = 0;
    {
        TProgram Program(Bin, "", false);
        Program.Start();
        TRow Row{"ReadCard, new connection each, 1 client, journal on", {}, {}, "(a)"};
        Compare(Row, Program.Port, PortA, ReadRequest, 1, false, N, Warm / 5);
        UnloadedReadP50 = Row.Program.P50Us;
        PrintRow(Row);
        Rows.push_back(Row);

        // A first card with the keep flag keeps every connection that follows.
        std::string Pending;
        const int Fd = Connect(Program.Port);
        Exchange(Fd, Issue(0, true), Pending);
        close(Fd);
        TRow Kept{"ReadCard, kept connections, 8 clients, journal on", {}, {}, "(a)"};
        Compare(Kept, Program.Port, PortA, ReadRequest, 8, true, N * 2, Warm / 5);
        PrintRow(Kept);
        Rows.push_back(Kept);
    }
    for (const bool Logging : {true, false}) {
        TProgram Program(
            Bin,
            std::string("WriteLog=") + (Logging ? "1" : "0") +
                "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
            true);
        Program.Start();
        TRow Row{std::string("IssueCard, store and records on, log ") + (Logging ? "on" : "off") +
                     ", journal on",
                 {},
                 {},
                 "(b)"};
        Compare(Row, Program.Port, PortB, IssueRequest, 1, false, N / 3, Warm / 10);
        PrintRow(Row);
        Rows.push_back(Row);
    }

    const std::optional<TRow> LedgerRow = LedgerIssue(Bin, BaseDir, IssueRequest, N, Warm);

    // A first card while the ledger cannot be reached (nothing listens on its port): the room time
    // and the record go into the desk's outbox, two durable commits, as the SQLite baseline makes.
    TRow OutboxRow{"IssueCard, ledger down (outbox), log on, journal on", {}, {}, "(b)"};
    {
        TProgram Program(Bin,
                         "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                         "RoomStore=host=127.0.0.1 port=" +
                             std::to_string(FreePort()) + " user=ledger dbname=bench\r\n",
                         false);
        Program.Start();
        Compare(OutboxRow, Program.Port, PortB, IssueRequest, 1, false, N / 3, Warm / 10);
        PrintRow(OutboxRow);
    }

    // Idle connections held, then ReadCard served beside them.
    long RssBefore = 0, RssAfter = 0;
    TStats Loaded;
    {
        TProgram Program(Bin, "", false);
        Program.Start();
        RssBefore = Program.Process->RssKiB();
        std::vector<int> Idle;
        auto Pause = 200us;
        while (static_cast<int>(Idle.size()) < IdleConnections) {
            const auto Begin = Clock::now();
            const int Fd = Connect(Program.Port);
            if (Fd < 0)
                break;
            Idle.push_back(Fd);
            // A 15-deep listen queue: back off when a connect had to be retried.
            Pause = Clock::now() - Begin > 500ms ? Pause * 2 : std::max(Pause * 9 / 10, 100us);
            std::this_thread::sleep_for(Pause);
        }
        std::this_thread::sleep_for(1s);
        RssAfter = Program.Process->RssKiB();
        Loaded = Measure(Program.Port, ReadRequest, 1, false, N, Warm);
        std::printf(
            "%-52s %9.0f %9.0f %9.0f | %-4s %8.0f %8s %8s | %6.2f\n",
            ("ReadCard beside " + std::to_string(Idle.size()) + " idle connections").c_str(),
            Loaded.P50Us, Loaded.P99Us, Loaded.Rps, "unl.", UnloadedReadP50, "", "",
            UnloadedReadP50 > 0 ? Loaded.P50Us / UnloadedReadP50 : 0.0);
        std::printf("%-52s %9.1f MiB before, %.1f MiB with the idle connections\n",
                    "resident memory", RssBefore / 1024.0, RssAfter / 1024.0);
        for (const int Fd : Idle)
            close(Fd);
    }

    // Start-up: launch to accepting, beside an empty Qt window.
    const int Runs = Quick ? 3 : 7;
    TProgram Startup(Bin, "", true);
    const double ProgramMs = MedianStartupMs(
        [&](int Port) {
            std::ofstream(Startup.Dir / "Option.ini")
                << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
                << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n";
            Startup.Port = Port;
            return std::optional<TProcess>(std::in_place,
                                           (Startup.Dir / "velahostra-interface").string(),
                                           std::vector<std::string>{}, "/", true);
        },
        Runs);
    const double EmptyMs = MedianStartupMs(
        [&](int Port) {
            return std::optional<TProcess>(std::in_place, (Bin / "bench-empty-window").string(),
                                           std::vector<std::string>{std::to_string(Port)}, "/",
                                           true);
        },
        Runs);
    std::printf("%-52s %9.1f ms           | %-4s %8.1f ms          | %6.2f\n",
                "start-up to accepting (median)", ProgramMs, "win", EmptyMs,
                EmptyMs > 0 ? ProgramMs / EmptyMs : 0.0);
    fs::remove_all(BaseDir);

    const double ReadRatio = Rows[0].Program.P50Us / Rows[0].Baseline.P50Us;
    const double IssueRatio = Rows[2].Program.P50Us / Rows[2].Baseline.P50Us;
    const double IdleRatio = Loaded.P50Us / UnloadedReadP50;
    const double StartRatio = ProgramMs / EmptyMs;
    const double LedgerRatio =
        LedgerRow ? LedgerRow->Program.P50Us / LedgerRow->Baseline.P50Us : 0.0;
    const auto Mark = [](bool Met) { return Met ? "met" : "NOT met"; };
    const double StrictRatio = Strict.Program.P50Us / Strict.Baseline.P50Us;
    std::printf("%-52s %9.1f per ReadCard (perf, %d requests, journal off)\n",
                "system calls of velahostra-service", Syscalls, Counted);
    std::printf("\nsummary: ReadCard %.2fx (goal 1.5, %s), IssueCard %.2fx (goal 1.3, %s), "
                "%zu idle connections %.0f MiB (goal 300, %s) at %.2fx latency (goal 2, %s), "
                "start-up %.2fx (goal 1.2, %s)\n",
                ReadRatio, Mark(ReadRatio <= 1.5), IssueRatio, Mark(IssueRatio <= 1.3),
                static_cast<size_t>(IdleConnections), RssAfter / 1024.0,
                Mark(RssAfter <= 300 * 1024), IdleRatio, Mark(IdleRatio <= 2), StartRatio,
                Mark(StartRatio <= 1.2));
    std::printf("         strict ReadCard %.2fx (goal 1.5, %s), %.1f system calls per ReadCard "
                "(goal 25, %s)\n",
                StrictRatio, Mark(StrictRatio <= 1.5), Syscalls,
                Syscalls > 0 ? Mark(Syscalls <= 25) : "not measured: perf could not watch it");
    if (LedgerRow)
        std::printf("         shared-ledger IssueCard %.2fx (goal 1.3, %s)\n", LedgerRatio,
                    Mark(LedgerRatio <= 1.3));
    const double OutboxRatio = OutboxRow.Program.P50Us / OutboxRow.Baseline.P50Us;
    std::printf("         ledger-down IssueCard (outbox) %.2fx (goal 1.3, %s)\n", OutboxRatio,
                Mark(OutboxRatio <= 1.3));
    return 0;
}

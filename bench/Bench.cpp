// velahostra-bench: measures what the door-lock interface adds for a PMS against the protocol's
// physical limit, in one run on one machine, and prints one table of ratios.
//
//   velahostra-bench BIN_DIR [--quick] [--only strict|ledger|records|hotel]
//
// --only measures one row (with its system-call count, for strict) and prints no summary;
// records prints the records' own table (RecordsBench.cpp), which the full run leaves out (it
// fills stores of ten million records).
//
// BIN_DIR holds velahostra-interface, libLevelLock.so, bench-baseline-server and
// bench-empty-window (build/bin of a Release build).

#include "BenchSupport.h"
#include "HotelBench.h"
#include "RecordsBench.h"

#include "config/LogFileUnit.h"
#include "handlers/RequestLoop.h"
#include "service/InterfaceService.h"
#include "service/ProgramHost.h"
#include "store/local/ClientDatabase.h"
#include "store/provision/SharedLedger.h"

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
using namespace std::chrono_literals;
using namespace Bench;

namespace {

// Latency of Count requests (after Warmup) from Clients threads; Keep holds one connection per
// client, otherwise each request opens its own.
TStats Measure(int Port, const std::function<std::string(size_t)>& Request, int Clients, bool Keep,
               size_t Count, size_t Warmup) {
    // Every client thread appends to its own vector, so recording a sample takes no lock; the
    // vectors are joined into one list after the threads have ended.
    std::vector<std::vector<double>> Samples(static_cast<size_t>(Clients));
    // The threads draw request numbers from this one counter, so each number is used once,
    // whichever client is free first. With Count 600 and Warmup 40, numbers 0 to 39 are sent but
    // not recorded, and 40 to 639 give the 600 samples. Request is called from several threads at
    // once and must allow that.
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
                // Exactly one thread draws the number equal to Warmup, and it starts the wall
                // clock that the request rate is worked out from.
                if (I == Warmup && !Started.exchange(true))
                    Start = Clock::now();
                // Taken before the connection is opened, so with Keep off each sample includes the
                // connect and any retries. With Keep on, that cost falls on a client's first
                // request, which warm-up normally absorbs.
                const auto Begin = Clock::now();
                if (Fd < 0) {
                    // Retries have no limit here, so callers wait until the server accepts
                    // connections before they measure it.
                    while ((Fd = Connect(Port)) < 0)
                        std::this_thread::sleep_for(1ms);
                    // Bytes left over from an earlier connection would be read as the start of the
                    // next answer, so a new connection begins with an empty buffer.
                    Pending.clear();
                }
                if (!Exchange(Fd, Request(I), Pending))
                    ++Failures;
                if (!Keep) {
                    close(Fd);
                    Fd = -1;
                }
                // The sample is taken after the close above, so closing a connection that is not
                // kept is part of its time.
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
    // Percentiles derives a rate from the sum of the latencies, which is right for one client at a
    // time. With several clients the requests overlap: eight clients at 200 us each would show as
    // 5,000 per second there, while the wall clock can show up to 40,000. The rate is therefore
    // replaced by samples per elapsed second.
    Stats.Rps = static_cast<double>(Stats.Count) / Seconds;
    if (Failures > 0)
        std::fprintf(stderr, "bench: %zu requests got no response\n", Failures.load());
    return Stats;
}

// One line of the printed table: the program's figures, those of the baseline it is held against,
// and the short name printed for that baseline. The ratio is not stored but worked out from the
// two medians where it is needed.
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
    // Keeps a running mean, so no round's figures have to be stored: the old mean weighs Round
    // parts and the new figure one. With medians of 100, 130 and 160 us the mean goes 100, 115,
    // 130. In round 0 the old value is multiplied by zero, so percentiles already in the row have
    // no effect; Count simply adds up.
    const auto Merge = [](TStats& Into, const TStats& Part, int Round) {
        Into.P50Us = (Into.P50Us * Round + Part.P50Us) / (Round + 1);
        Into.P99Us = (Into.P99Us * Round + Part.P99Us) / (Round + 1);
        Into.Rps = (Into.Rps * Round + Part.Rps) / (Round + 1);
        Into.Count += Part.Count;
    };
    for (int Round = 0; Round < Rounds; ++Round) {
        // Count is shared out over the rounds, but Warmup is spent again in every round and on
        // each side. A full run's first row has 3000 requests and 40 for warm-up, so each round
        // records 600 and sends 640. Request numbers start again at 0 each time, so both sides get
        // the same requests.
        Merge(Row.Program, Measure(ProgramPort, Request, Clients, Keep, Count / Rounds, Warmup),
              Round);
        Merge(Row.Baseline, Measure(BaselinePort, Request, Clients, Keep, Count / Rounds, Warmup),
              Round);
    }
}

// A message on the wire ends with a NUL byte. It is added as a one-character string because a "\0"
// inside the literal would be cut off when the literal is turned into a std::string.
const std::string Read =
    "<DoorRequest type=\"ReadCard\"><Head/></DoorRequest>" + std::string(1, '\0');

// Builds the card request for number I, which depends on nothing but its arguments, so program and
// baseline can be sent identical bytes. Rooms run from 1 to 50 and the copy flag changes every
// fifty requests: 7 is a first card for room 8, 57 is a copy for the same room, and 107 a first
// card again. Each room thus gets its first card before its copy.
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
        // mkdtemp writes the final name into this array, so it has to be a writable buffer and not
        // a pointer to a literal.
        char Template[] = "/tmp/velahostra-bench-XXXXXX";
        Dir = mkdtemp(Template);
        for (const char* Name : {"velahostra-interface", "libLevelLock.so"})
            fs::copy_file(Bin / Name, Dir / Name);
        Port = FreePort();
        // Options goes straight after the [SysOption] keys. Text that starts with a key, such as
        // WriteLog=1, therefore still belongs to that section, and a caller who needs another
        // section has to open it in the text.
        std::ofstream(Dir / "Option.ini")
            << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
            << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n"
            << Options;
        std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nDelayMs=0\r\n";
        if (Database)
            CreateClientDatabase((Dir / "Client.mdb").string());
    }
    // The process handle is destroyed first, so that the directory is removed after the program's
    // handle is gone and not while this object still holds it.
    ~TProgram() {
        Process.reset();
        fs::remove_all(Dir);
    }
    // Launching is separate from the constructor, which just prepares the directory, so the
    // start-up measurement can use the same directory and launch the program itself. A program
    // that does not accept within 30 seconds is reported on stderr and the run goes on.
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

// The last column is the program's median divided by the baseline's, so 150 us against 100 us
// prints 1.50; a baseline median of zero prints 0.00. The widths must match those of the heading
// printed in main. The flush shows each row as soon as it is measured, even when the output goes
// into a pipe.
void PrintRow(const TRow& R) {
    std::printf("%-52s %9.0f %9.0f %9.0f | %-4s %8.0f %8.0f %8.0f | %6.2f\n", R.Scenario.c_str(),
                R.Program.P50Us, R.Program.P99Us, R.Program.Rps, R.BaselineName.c_str(),
                R.Baseline.P50Us, R.Baseline.P99Us, R.Baseline.Rps,
                R.Baseline.P50Us > 0 ? R.Program.P50Us / R.Baseline.P50Us : 0.0);
    std::fflush(stdout);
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
        // The two declarations run in order, so the program is asked first and the baseline
        // straight after it with the same bytes. Their requests do not overlap.
        const double P = TimedRequest(ProgramPort, Bytes), B = TimedRequest(BaselinePort, Bytes);
        // A pair counts when both sides answered. If one fails, both times are dropped, which
        // keeps the two lists equally long and drawn from the same moments. Failures during
        // warm-up are included in the number reported.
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

// A state directory for velahostra-service (log on, the simulator's journal off) on Port.
fs::path ServiceDir(const fs::path& Bin, int Port, const char* Name) {
    char Template[] = "/tmp/velahostra-bench-XXXXXX";
    // The files go into a named folder below the temporary one, and that inner path is what is
    // returned. Callers therefore remove its parent_path(); removing just the returned path would
    // leave the outer folder behind.
    const fs::path Dir = fs::path(mkdtemp(Template)) / Name;
    fs::create_directory(Dir);
    for (const char* File : {"velahostra-service", "libLevelLock.so"})
        fs::copy_file(Bin / File, Dir / File);
    std::ofstream(Dir / "Option.ini")
        << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
        << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n";
    std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nJournal=0\r\n";
    return Dir;
}

// The strict ReadCard row as a PMS sees it: velahostra-service in its own process against the
// bare thread-per-connection server in its own, request by request in turn, each on a new
// connection, log on, the simulator's journal off. Runs runs of Count; the row is the run with
// the median ratio, and the lowest and highest ratios are given beside it.
struct TStrict {
    // Holds the median run, or an empty row with both ratios at 0 when one of the servers did not
    // start accepting.
    TRow Row;
    double Lowest = 0, Highest = 0;
};
TStrict StrictRead(const fs::path& Bin, size_t Count, size_t Warmup, int Runs) {
    const int Port = FreePort(), BarePort = FreePort();
    const fs::path Dir = ServiceDir(Bin, Port, "strict");
    std::vector<TRow> Measured;
    {
        // The inner block ends both processes' handles before the directory is removed. The same
        // two processes serve all the runs, so later runs meet servers that are already warm.
        TProcess Program((Dir / "velahostra-service").string(), {}, "/", false);
        TProcess Bare((Bin / "bench-baseline-server").string(), {std::to_string(BarePort)}, "/",
                      false);
        if (WaitAccepting(Port, 30s) && WaitAccepting(BarePort, 10s))
            for (int Run = 0; Run < Runs; ++Run) {
                TRow Row{"ReadCard, strict: own processes, in turn, journal off", {}, {}, "bare"};
                Interleaved(
                    Row, Port, BarePort, [](size_t) { return Read; }, Count, Warmup);
                Measured.push_back(Row);
            }
    }
    fs::remove_all(Dir.parent_path());
    const auto Ratio = [](const TRow& R) { return R.Program.P50Us / R.Baseline.P50Us; };
    // Runs are ordered by ratio and not by latency, so the middle one stands for the typical
    // relation of the two servers. With five runs the row is element 2, and elements 0 and 4 give
    // the lowest and highest ratio.
    std::sort(Measured.begin(), Measured.end(),
              [&](const TRow& A, const TRow& B) { return Ratio(A) < Ratio(B); });
    if (Measured.empty())
        return {};
    return {Measured[Measured.size() / 2], Ratio(Measured.front()), Ratio(Measured.back())};
}

// System calls the program (velahostra-service, log on, journal off) makes per ReadCard on a new
// connection: perf's count of every system call entry while Requests are served; 0 when perf
// cannot watch the process.
double SyscallsPerRead(const fs::path& Bin, int Requests) {
    const int Port = FreePort();
    const fs::path Dir = ServiceDir(Bin, Port, "counted");
    double PerRequest = 0;
    {
        TProcess Program((Dir / "velahostra-service").string(), {}, "/", false);
        if (WaitAccepting(Port, 30s)) {
            // Two hundred uncounted requests come first, so that what the service does once, on
            // its early connections, does not raise the figure per request.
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
            // perf stat writes its counts when it is interrupted, and Stop waits for it to exit,
            // so the file is complete before it is opened below.
            Perf.Stop(SIGINT);
            std::ifstream In(Out);
            for (std::string Line; std::getline(In, Line);)
                if (Line.find("raw_syscalls:sys_enter") != std::string::npos &&
                    std::isdigit(static_cast<unsigned char>(Line[0])))
                    PerRequest = std::stod(Line) / Requests;
        }
    }
    fs::remove_all(Dir.parent_path());
    return PerRequest;
}

// Launch gets a fresh port for each run and must return a process that will listen on it. The
// clock starts before Launch, so whatever Launch prepares is part of the time, and it is read
// before the process is ended, so shutting down is not. Runs that do not accept within 30 seconds
// are left out; with none left the result is 0.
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
    // The size constraint has to go first, or the ledger would refuse the insert. The character
    // takes three bytes in UTF-8, so twenty million of them make the 60 MB. The record is dated a
    // day ahead, which puts it later than records written with the current time.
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
        // The cluster script is run through the shell, hence the quotes around the state path.
        // Exit status 0 means that the cluster runs and that the state file can be read for its
        // connection details.
        if (std::system((Cluster + " start '" + State + "' >/dev/null").c_str()) == 0) {
            const TClusterState Ledger = ReadClusterState(State);
            const auto Info = [&](const char* Db) { return Ledger.ConnInfo(Db); };
            {
                // A database cannot be created from a connection to itself, so this goes through
                // the postgres database that a new cluster already has. The schema is then laid
                // before either server starts, since both work in that one database.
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
            // Runs after the row has been measured, because it removes a constraint and stores a
            // huge value in the database that both sides write to.
            HugeGuestName(Info("bench"), Program);
        } else {
            std::fprintf(stderr, "bench: no PostgreSQL cluster could be started; the ledger row "
                                 "is left out\n");
        }
        // By now the block above has ended, and with it the handles of the baseline and the
        // program, so the cluster is stopped after its clients. It is also called when the start
        // failed, to clear away what a partial start may have left.
        if (std::system((Cluster + " stop '" + State + "' >/dev/null 2>&1").c_str()) != 0)
            std::fprintf(stderr, "bench: the PostgreSQL cluster could not be removed\n");
    }
    return LedgerRow;
}

} // namespace

int main(int Argc, char** Argv) {
    const char* const Usage =
        "usage: velahostra-bench BIN_DIR [--quick] [--only strict|ledger|records|hotel]\n"
        "  Measures the program in BIN_DIR (a build's bin/, as scripts/bench gives it) against\n"
        "  baseline servers; see the README's benchmark section.\n";
    // Help is looked for before anything else is checked, so it works in any position, even where
    // BIN_DIR should stand.
    for (int I = 1; I < Argc; ++I)
        if (std::strcmp(Argv[I], "--help") == 0 || std::strcmp(Argv[I], "-h") == 0) {
            std::fputs(Usage, stdout);
            return 0;
        }
    bool Quick = false;
    std::string Only;
    // Options start at 2 because argument 1 is BIN_DIR. An unknown word, or --only with nothing
    // after it, sets Argc to 0, which ends this loop and makes the check below print the usage and
    // return 2.
    for (int I = 2; I < Argc; ++I) {
        if (std::strcmp(Argv[I], "--quick") == 0)
            Quick = true;
        else if (std::strcmp(Argv[I], "--only") == 0 && I + 1 < Argc)
            Only = Argv[++I];
        else
            Argc = 0;
    }
    if (Argc < 2 || (!Only.empty() && Only != "strict" && Only != "ledger" && Only != "records" &&
                     Only != "hotel")) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (!fs::is_regular_file(fs::path(Argv[1]) / "velahostra-interface")) {
        std::fprintf(stderr,
                     "velahostra-bench: %s holds no velahostra-interface; give a build's "
                     "bin/ directory\n%s",
                     Argv[1], Usage);
        return 2;
    }
    // Child processes change to another directory before they are executed, so a relative path to
    // the binaries would no longer lead to them.
    const fs::path Bin = fs::absolute(Argv[1]);
    if (Only == "records")
        return RecordsBench(Bin, Quick);
    if (Only == "hotel")
        return HotelBench(Bin, Quick);
    const size_t N = Quick ? 300 : 3000, Warm = Quick ? 30 : 200;
    rlimit Limit{};
    // The soft limit on open files is raised to the hard one before any server is started, because
    // child processes inherit it and both ends of the idle connections need a descriptor each. Two
    // hundred are held back for other files: a hard limit of 4096 leaves 3896 idle connections,
    // and a high one gives 10000.
    getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
    const int IdleConnections = static_cast<int>(std::min<rlim_t>(10000, Limit.rlim_max - 200));

    std::printf("%-52s %9s %9s %9s | %-4s %8s %8s %8s | %6s\n", "scenario", "p50 us", "p99 us",
                "req/s", "base", "p50 us", "p99 us", "req/s", "ratio");

    // Baselines.
    const int PortA = FreePort();
    // This baseline and the one with a database live until main returns and are shared by the rows
    // that follow. The first has no storage behind it; the second works on its own database file,
    // which is created before it starts.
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
    const TStrict StrictRuns = StrictRead(Bin, Quick ? 2000 : 20000, Warm, 5);
    const TRow& Strict = StrictRuns.Row;
    PrintRow(Strict);
    std::printf("%-52s %.2f .. %.2f (5 runs of %d; the row is the median run)\n",
                "strict ReadCard ratio, lowest .. highest", StrictRuns.Lowest, StrictRuns.Highest,
                Quick ? 2000 : 20000);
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
        // Kept for later: it is what the latency beside the idle connections is compared with, in
        // place of a baseline server.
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
    // Logging on comes first, and the summary relies on it: Rows then holds the new-connection row
    // at 0, the kept one at 1, logging on at 2 and logging off at 3. The ledger and outbox rows
    // are kept in variables of their own and do not shift these positions.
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
        // A failed connect ends the loop early, and the row then names the number of connections
        // that were really opened.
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
        // Gives the program time to take the last connections from its queue, so that the memory
        // read next includes them.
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
    // Start is not called on this object: it lends its directory and a database made once, so
    // database creation stays out of the times. Each launch rewrites Option.ini with its new port
    // before it starts the process.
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
    // A ratio of zero by zero is not a number and fails every comparison, so a row without figures
    // is marked NOT met. Missed goals show up in the text alone; the exit status stays 0.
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

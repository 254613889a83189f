// The records at a hotel's scale: Client.mdb and the shared ledger holding 1 M and 10 M issue
// records (100 k with --quick), each with the real records window open (offscreen) and the real
// velahostra-service on the same store. Per row: the CPU the idle window costs the desk and the
// ledger's server in 10 s, how long a new room filter takes to show, and CardInfo and a first
// card's p50 against the same store empty.

#include "RecordsBench.h"

#include "BenchSupport.h"

#include "shell/IssueRecordsFormUnit.h"
#include "store/RecordStore.h"
#include "store/ledger/PgRecordStore.h"
#include "store/local/ClientDatabase.h"
#include "store/local/SqliteRecordStore.h"
#include "store/provision/SharedLedger.h"

#include <QApplication>
#include <QDate>
#include <QDateEdit>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Bench;

namespace {

// The records: one every 30 s from 2024 on, over 3 buildings × 20 floors × 40 rooms, keys as the
// lock knows them ("BBBFFFRRR").
const char* const SqliteFill =
    "with recursive N(I) as (select 1 union all select I + 1 from N where I < {N}) "
    "insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
    "LastCheckInTime, CheckInTime, CheckOutTime, Outcome) select 'R' || I, 100000000 + I, "
    "printf('%03d%03d%03d', 1 + I % 3, 1 + (I / 3) % 20, 1 + (I / 60) % 40), I % 2, "
    "'Guest ' || I, strftime('%Y-%m-%d %H:%M:%f', '2024-01-01', '+' || (I * 30) || ' "
    "seconds'), strftime('%Y-%m-%d %H:%M:%f', '2024-01-01', '+' || (I * 30) || ' seconds'), "
    "strftime('%Y-%m-%d %H:%M:%f', '2024-01-01', '+' || (I * 30) || ' seconds'), "
    "strftime('%Y-%m-%d %H:%M:%f', '2024-01-01', '+' || (I * 30 + 172800) || ' seconds'), "
    "'' from N";
// The same records as SqliteFill, plus the Desk column and with IsCopy as a boolean. Record 100 is
// building 1 + 100 % 3 = 2, floor 1 + 33 % 20 = 14, room 1 + 1 % 40 = 2, so "002014002", made
// 3,000 s after midnight, at 00:50:00.
const char* const LedgerFill =
    "insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
    "LastCheckInTime, CheckInTime, CheckOutTime, Outcome, Desk) select 'R' || I, (100000000 + "
    "I)::text, lpad((1 + I % 3)::text, 3, '0') || lpad((1 + (I / 3) % 20)::text, 3, '0') || "
    "lpad((1 + (I / 60) % 40)::text, 3, '0'), I % 2 = 1, 'Guest ' || I, T, T, T, T + interval "
    "'2 days', '', 'bench' from (select I, timestamp '2024-01-01' + I * interval '30 seconds' as "
    "T from generate_series(1, {N}) as I) as S";

// One more card, made now by another desk ({N}: a number of its own).
const char* const SqliteCard =
    "insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
    "LastCheckInTime, CheckInTime, CheckOutTime, Outcome) values ('W{N}', 200000000 + {N}, "
    "'001001001', 0, 'Guest', strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'), "
    "strftime('%Y-%m-%d "
    "%H:%M:%f', 'now', 'localtime'), strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'), "
    "strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime', '+2 days'), '')";
// Card numbers start above 200,000,000, while the largest fill ends at 110,000,000, so an added
// card does not share a number with a filled one.
const char* const LedgerCard =
    "insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
    "LastCheckInTime, CheckInTime, CheckOutTime, Outcome, Desk) values ('W{N}', (200000000 + "
    "{N})::text, '001001001', false, 'Guest', localtimestamp, localtimestamp, localtimestamp, "
    "localtimestamp + interval '2 days', '', 'bench')";

// Pattern with each {N} as the number of records.
std::string Filled(std::string Pattern, size_t N) {
    // Ends because the digits put in hold no further "{N}"; 3 is the length of the placeholder.
    for (size_t At; (At = Pattern.find("{N}")) != std::string::npos;)
        Pattern.replace(At, 3, std::to_string(N));
    return Pattern;
}

// Opens and closes a connection of its own on each call. TCardEverySecond calls it from a second
// thread while the window reads the same file.
void SqliteExec(const fs::path& Path, const std::string& Sql) {
    sqlite3* Db = nullptr;
    sqlite3_open(Path.c_str(), &Db);
    char* Error = nullptr;
    if (sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &Error) != SQLITE_OK) {
        // Copied first, because the text has to be released with sqlite3_free before the exception
        // leaves.
        const std::string Message = Error ? Error : "?";
        sqlite3_free(Error);
        sqlite3_close(Db);
        throw std::runtime_error("sqlite: " + Message);
    }
    sqlite3_close(Db);
}

// Runs Sql on a new connection and returns the first column of the first row, or an empty string
// when there are no rows. On failure Value holds the server's message instead and is thrown. A
// connection that could not be made ends there too, since PQexec then yields no result and that
// reads as a fatal status.
std::string LedgerExec(const std::string& ConnInfo, const std::string& Sql) {
    PGconn* C = PQconnectdb(ConnInfo.c_str());
    PGresult* R = PQexec(C, Sql.c_str());
    const bool Ok = PQresultStatus(R) == PGRES_COMMAND_OK || PQresultStatus(R) == PGRES_TUPLES_OK;
    // Copied into a string here because PQclear and PQfinish free what both pointers refer to.
    const std::string Value =
        Ok && PQntuples(R) > 0 ? PQgetvalue(R, 0, 0) : std::string(Ok ? "" : PQerrorMessage(C));
    PQclear(R);
    PQfinish(C);
    if (!Ok)
        throw std::runtime_error("ledger: " + Value);
    return Value;
}

// CPU seconds this process has used, all threads.
double OwnCpu() {
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// The event loop for a while, as the desk's program runs it: asleep until something happens.
void Pump(std::chrono::milliseconds For) {
    QEventLoop Loop;
    QTimer::singleShot(For, &Loop, &QEventLoop::quit);
    Loop.exec();
}

// Runs the event loop in short turns until Done holds, and returns false once Limit has passed. It
// looks about every millisecond, which is the resolution of the times taken with it. That polling
// costs CPU, so the CPU figures are taken over Pump instead.
bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    const auto End = Clock::now() + Limit;
    while (Clock::now() < End) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (Done())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A figure stays at -1 when it could not be measured: no rows appeared, a page did not show in
// time, or the store was empty and no window was opened.
struct TWindowFigures {
    double DeskCpu = -1, ServerCpu = -1; // seconds in 10 s; server: -1 where there is none
    double RoomMs = -1, PrefixMs = -1;   // a whole room key, a building's three characters
    double StoreRoomMs = -1;             // the store's own answer to the room's filter
    // With one card a second arriving: the window's CPU in 10 s at 200 and at 2,200 rows shown,
    // and how long the first and the tenth further page took to show.
    double BusyCpu200 = -1, BusyCpu2200 = -1, FirstPageMs = -1, TenthPageMs = -1;
};

// CPU seconds of the calling thread.
double ThreadCpu() {
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

// Adds one record a second through Add (another desk making cards) while it lives; Cpu() is
// what the adding itself cost, for the window's figure to leave out.
class TCardEverySecond {
public:
    explicit TCardEverySecond(std::function<void(int)> Add)
        : Thread([this, Add = std::move(Add)] {
              // Stop is read under the lock, but Add runs without it, so the destructor can set
              // Stop while a card is being written. The pause begins after Add returns, so a
              // period is one second plus the time of the insert. The first card is added at once.
              std::unique_lock Lock(Mutex);
              for (int I = 0; !Stop; ++I) {
                  Lock.unlock();
                  const double Before = ThreadCpu();
                  Add(I);
                  // Only this thread writes Spent; it is atomic because the window's thread reads
                  // it through Cpu().
                  Spent = Spent + (ThreadCpu() - Before);
                  Lock.lock();
                  Wake.wait_for(Lock, 1s, [this] { return Stop; });
              }
          }) {}
    ~TCardEverySecond() {
        {
            // Set under the mutex, so the change cannot slip in between the thread's check of Stop
            // and its going to sleep. The join then waits for a card still being written.
            std::lock_guard Lock(Mutex);
            Stop = true;
        }
        Wake.notify_all();
        Thread.join();
    }
    double Cpu() const { return Spent; }

private:
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stop = false;
    std::atomic<double> Spent{0};
    // Declared last so that the mutex, the condition and both values exist before the thread that
    // uses them starts.
    std::thread Thread;
};

// The window open on the store: what it costs idle, and how soon a filter shows.
TWindowFigures Window(const TIssueRecordsForm::TOpenStore& Open, pid_t Server,
                      const std::function<void(int)>& AddCard) {
    // Needs a QApplication. Open is used for the form and again for the store timed alone at the
    // end; AddCard is called from another thread. Server is 0 for a store without a server
    // process, and its CPU figure then stays at -1.
    TWindowFigures Figures;
    TIssueRecordsForm Form(Open);
    // The range starts with the first filled record. Records come every 30 s, so 1 M end in
    // December 2024, while 10 M run into 2033 and those dated after today fall outside the range.
    Form.FromDateEdit->setDate(QDate(2024, 1, 1));
    Form.ToDateEdit->setDate(QDate::currentDate());
    Form.show();
    if (!PumpUntil([&] { return Form.RecordCount() > 0; }, 120s)) {
        std::fprintf(stderr, "bench: the window showed no rows: %s\n",
                     Form.StateLabel->text().toStdString().c_str());
        return Figures;
    }
    // Lets the work of the first display settle before the idle reading begins.
    Pump(2s);
    const double Desk = OwnCpu(), Served = Server > 0 ? TreeCpu(Server) : 0;
    Pump(10s);
    Figures.DeskCpu = OwnCpu() - Desk;
    if (Server > 0)
        Figures.ServerCpu = TreeCpu(Server) - Served;
    // Measures from setting the filter until at least one row shows and every row's column 1
    // contains Room. Neighbouring records lie in different buildings, so rows left from the
    // unfiltered view fail the test and the clock runs until they are replaced.
    const auto Filtered = [&](const QString& Room, double& Ms) {
        const auto Begin = Clock::now();
        Form.RoomFilterEdit->setText(Room);
        const bool Shown = PumpUntil(
            [&] {
                const int Rows = Form.RecordCount();
                if (Rows == 0)
                    return false;
                for (int Row = 0; Row < Rows; ++Row)
                    if (!Form.RecordText(Row, 1).contains(Room))
                        return false;
                return true;
            },
            60s);
        Ms = Shown ? std::chrono::duration<double, std::milli>(Clock::now() - Begin).count() : -1;
        Form.RoomFilterEdit->clear();
        PumpUntil([&] { return Form.RecordCount() >= 200; }, 60s);
    };
    // This room occurs once in 2,400 records (3 × 20 × 40), first at record 1168: 42 times in 100
    // k, 417 times in 1 M. The prefix below matches a whole building, a third of the records.
    Filtered("002010020", Figures.RoomMs);
    Filtered("003", Figures.PrefixMs);
    {
        // The adding thread lives for this block only and is joined before the store is timed
        // alone.
        TCardEverySecond Cards(AddCard);
        const auto Busy = [&] {
            Pump(2s);
            // OwnCpu covers all threads of the process, the adding one included, so that thread's
            // share is taken off at both ends of the 10 s.
            const double Before = OwnCpu() - Cards.Cpu();
            Pump(10s);
            return OwnCpu() - Cards.Cpu() - Before;
        };
        Figures.BusyCpu200 = Busy();
        // Ten further pages, each as the table is scrolled to its end.
        for (int Page = 1; Page <= 10; ++Page) {
            const int Before = Form.RecordCount();
            const auto Begin = Clock::now();
            Form.RecordsTable->verticalScrollBar()->setValue(
                Form.RecordsTable->verticalScrollBar()->maximum());
            // Ten pages bring the table from 200 to about 2,200 rows, and 190 more rows count as a
            // page shown. A page that does not come within 60 s ends the loop, so TenthPageMs
            // stays at -1 and the second busy figure is skipped.
            if (!PumpUntil([&] { return Form.RecordCount() >= Before + 190; }, 60s))
                break;
            const double Ms =
                std::chrono::duration<double, std::milli>(Clock::now() - Begin).count();
            if (Page == 1)
                Figures.FirstPageMs = Ms;
            if (Page == 10)
                Figures.TenthPageMs = Ms;
            Pump(100ms); // the scroll bar's range follows the rows
        }
        if (Figures.TenthPageMs >= 0)
            Figures.BusyCpu2200 = Busy();
    }
    // The store alone, as the window's reader asks it (the median of five, warm).
    const auto Store = Open();
    TRecordFilter Filter;
    Filter.Room = "002010020";
    Filter.From = "2024-01-01 00:00:00.000";
    Filter.Limit = 200;
    std::vector<double> Times;
    for (int I = 0; I < 5; ++I) {
        const auto Begin = Clock::now();
        Store->IssueRows(Filter);
        Times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Begin).count());
    }
    std::sort(Times.begin(), Times.end());
    // The third of five sorted times is the median.
    Figures.StoreRoomMs = Times[2];
    return Figures;
}

// Stays at -1 when the service did not start; Service also puts -1 here when one of a figure's
// requests failed.
struct TServiceFigures {
    double CardInfoUs = -1, FirstCardUs = -1;
};

// velahostra-service on the store: p50 of 21 first cards (a room each) and of 21 CardInfos.
TServiceFigures Service(const fs::path& Bin, const fs::path& Dir, const std::string& Store) {
    // Dir must exist. For SQLite it is the directory that already holds Client.mdb and Store is
    // empty; for the ledger Store is a RoomStore line, which lands in [DoorlockOption] because
    // that section is the last one opened.
    const int Port = FreePort();
    for (const char* File : {"velahostra-service", "libLevelLock.so"})
        fs::copy_file(Bin / File, Dir / File, fs::copy_options::overwrite_existing);
    std::ofstream(Dir / "Option.ini")
        << "[SysOption]\r\nPassword=bench\r\nDoorlockPortNo=" << Port
        << "\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n[DoorlockOption]\r\n"
           "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
        << Store;
    std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nJournal=0\r\n";
    TServiceFigures Figures;
    TProcess Program((Dir / "velahostra-service").string(), {}, "/", false);
    // On this early return Program's destructor stops the process, as it does at the normal end.
    if (!WaitAccepting(Port, 60s))
        return Figures;
    std::vector<double> Cards, Infos;
    for (int I = 0; I < 21; ++I) {
        const std::string Room = std::to_string(1 + I % 40);
        Cards.push_back(TimedRequest(
            Port, "<DoorRequest type=\"IssueCard\"><Head/><RegisterId>B" + std::to_string(I) +
                      "</RegisterId><B>09</B><F>09</F><R>" + Room +
                      "</R><Guest>Bench</Guest><D>2026-12-01</D><T>14:00:00</T><D>2099-03-03</"
                      "D><T>12:00:00</T><Copy>0</Copy></DoorRequest>" +
                      std::string(1, '\0')));
        // A request ends with a NUL byte. It is added as a one-character string because a NUL
        // inside a literal would be cut off when the literal is appended. Cards and CardInfos
        // alternate, so both are measured over the same stretch of time.
        Infos.push_back(TimedRequest(Port, "<Request type=\"CardInfo\"/>" + std::string(1, '\0')));
    }
    // One failed request makes the whole figure -1, so a negative sample cannot pull the median
    // down unnoticed.
    const auto Median = [](std::vector<double> Samples) {
        if (std::find_if(Samples.begin(), Samples.end(), [](double S) { return S < 0; }) !=
            Samples.end())
            return -1.0; // a request failed
        return Percentiles(std::move(Samples)).P50Us;
    };
    Figures.FirstCardUs = Median(Cards);
    Figures.CardInfoUs = Median(Infos);
    return Figures;
}

void Print(const char* Store, size_t Records, const TWindowFigures& W, const TServiceFigures& S) {
    // A CPU figure that was not taken prints as "-"; the times in the other columns print their -1
    // as it is.
    const auto Cpu = [](double Seconds) {
        char Text[32];
        std::snprintf(Text, sizeof Text, Seconds < 0 ? "-" : "%.3f", Seconds);
        return std::string(Text);
    };
    std::printf("%-8s %10zu | %9s %9s | %9.0f %9.0f %9.1f | %9.0f %9.0f | %9s %9s %9.0f %9.0f\n",
                Store, Records, Cpu(W.DeskCpu).c_str(), Cpu(W.ServerCpu).c_str(), W.RoomMs,
                W.PrefixMs, W.StoreRoomMs, S.CardInfoUs, S.FirstCardUs, Cpu(W.BusyCpu200).c_str(),
                Cpu(W.BusyCpu2200).c_str(), W.FirstPageMs, W.TenthPageMs);
    // A row can take minutes, and output to a file or pipe is held back in a buffer; flushing
    // shows each row when it is finished.
    std::fflush(stdout);
}

// Each size gets a new directory and database. With 0 records no window is opened, and the row
// gives the service's times on an empty store to compare the others with.
void SqliteRows(const fs::path& Bin, const std::vector<size_t>& Sizes) {
    for (const size_t N : Sizes) {
        char Template[] = "/tmp/velahostra-bench-r-XXXXXX";
        const fs::path Dir = mkdtemp(Template);
        const fs::path Path = Dir / "Client.mdb";
        CreateClientDatabase(Path.string());
        if (N > 0)
            SqliteExec(Path, Filled(SqliteFill, N) + "; analyze");
        const TWindowFigures W =
            N > 0 ? Window([&] { return std::make_unique<TSqliteRecordStore>(Path.string()); }, 0,
                           [&](int I) {
                               SqliteExec(Path, Filled(SqliteCard, static_cast<size_t>(1 + I)));
                           })
                  : TWindowFigures{};
        // W is complete by now and its form is gone, so the service runs without a window reading
        // the same file.
        Print("sqlite", N, W, Service(Bin, Dir, ""));
        fs::remove_all(Dir);
    }
}

// One cluster serves all sizes, with a database of its own for each that is dropped before the
// next is made. Without a cluster these rows are left out; a failure on the way is reported and
// ends them, and the cluster is still stopped.
void LedgerRows(const fs::path& Bin, const std::vector<size_t>& Sizes) {
    char Template[] = "/tmp/velahostra-bench-l-XXXXXX";
    const fs::path Dir = mkdtemp(Template);
    const std::string State = (Dir / "ledger.env").string();
    const std::string Cluster = VELAHOSTRA_LEDGER_CLUSTER;
    if (std::system((Cluster + " start '" + State + "' >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench: no PostgreSQL cluster could be started; the ledger rows are "
                             "left out\n");
        return;
    }
    const TClusterState Ledger = ReadClusterState(State);
    pid_t Postmaster = 0;
    std::ifstream(Ledger.Dir + "/data/postmaster.pid") >> Postmaster;
    // Whatever fails, the cluster is stopped and removed below.
    try {
        for (const size_t N : Sizes) {
            const std::string Name = "records" + std::to_string(N);
            const auto Info = [&](const std::string& Db) { return Ledger.ConnInfo(Db); };
            LedgerExec(Info("postgres"), "create database " + Name);
            CreateLedgerSchema(Info(Name));
            if (N > 0) {
                // Filled without its indexes and the rooms' trigger: the schema then makes
                // them in one go.
                LedgerExec(Info(Name),
                           "drop trigger T_IssueCardRecord_Rooms on T_IssueCardRecord; "
                           "drop index if exists IX_IssueCardRecord_RoomTime, "
                           "IX_IssueCardRecord_OpratingTime, IX_IssueCardRecord_Newest, "
                           "IX_IssueCardRecord_CardNo");
                LedgerExec(Info(Name), Filled(LedgerFill, N));
                CreateLedgerSchema(Info(Name));
                // Sent as a statement of its own: several statements in one PQexec share a
                // transaction, and VACUUM cannot run inside one.
                LedgerExec(Info(Name), "vacuum analyze T_IssueCardRecord");
            }
            const TWindowFigures W =
                N > 0
                    ? Window([&] { return std::make_unique<TPgRecordStore>(Info(Name), "bench"); },
                             Postmaster,
                             [&](int I) {
                                 LedgerExec(Info(Name),
                                            Filled(LedgerCard, static_cast<size_t>(1 + I)));
                             })
                    : TWindowFigures{};
            char ServiceTemplate[] = "/tmp/velahostra-bench-s-XXXXXX";
            const fs::path ServiceDir = mkdtemp(ServiceTemplate);
            Print("ledger", N, W, Service(Bin, ServiceDir, "RoomStore=" + Info(Name) + "\r\n"));
            fs::remove_all(ServiceDir);
            // PostgreSQL refuses to drop a database that still has sessions, so the window's
            // stores and the service must be gone by now. The statement is sent from the database
            // postgres for the same reason.
            LedgerExec(Info("postgres"), "drop database " + Name);
        }
    } catch (const std::exception& Failure) {
        std::fprintf(stderr, "bench: the ledger rows stopped: %s\n", Failure.what());
    }
    if (std::system((Cluster + " stop '" + State + "' >/dev/null 2>&1").c_str()) != 0)
        std::fprintf(stderr, "bench: the PostgreSQL cluster could not be removed\n");
    fs::remove_all(Dir);
}

} // namespace

int RecordsBench(const fs::path& Bin, bool Quick) {
    // Has to come before the QApplication, which picks its platform when it is constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to the count and the argument array, so they must outlive it;
    // static storage sees to that.
    static int Argc = 1;
    static char Name[] = "velahostra-bench";
    static char* Argv[] = {Name, nullptr};
    QApplication App(Argc, Argv);
    // The empty store comes first, as the base for the rows that follow.
    const std::vector<size_t> Sizes =
        Quick ? std::vector<size_t>{0, 100000} : std::vector<size_t>{0, 1000000, 10000000};
    std::printf("%-8s %10s | %9s %9s | %9s %9s %9s | %9s %9s | %9s %9s %9s %9s\n", "store",
                "records", "desk cpu", "srv cpu", "room ms", "prefix ms", "store ms", "info us",
                "card us", "200 rows", "2200 rows", "page 1", "page 10");
    std::printf("%-8s %10s | %19s | %19s %9s | %19s | %19s %19s\n", "", "", "s in 10 s, idle",
                "filter shown", "room", "p50 of 21", "s in 10 s, 1 card/s", "ms to show");
    SqliteRows(Bin, Sizes);
    LedgerRows(Bin, Sizes);
    return 0;
}

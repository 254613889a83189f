// The real program under load, killed, starved of its database, its disk and its encoder.
#include "ProgramSupport.h"

#include "config/LogFileUnit.h"
#include "platform/DateTime.h"
#include "platform/ProcessLimits.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// RegisterId marks the card, so that the tests can find its row in T_IssueCardRecord afterwards.
// The closing NUL ends the request on the wire.
std::string Issue(const std::string& RegisterId, bool Keep) {
    return "<DoorRequest type=\"IssueCard\"><Head/><RegisterId>" + RegisterId +
           "</RegisterId><B>01</B><F>02</F><R>03</R><Guest>Guest</Guest><D>2024-03-01</D>"
           "<T>14:00:00</T><D>2099-03-03</D><T>12:00:00</T><Copy>0</Copy>" +
           (Keep ? "<Keep>1</Keep>" : "") + "</DoorRequest>" + std::string(1, '\0');
}
const std::string Read = "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0');
const std::string Erase = "<DoorRequest type=\"EraseCard\"/>" + std::string(1, '\0');

// Failures come back as text too, so a caller can compare the result without checking first and a
// mismatch shows what went wrong. The 15 is the length of "<ResultMessage>".
std::string Message(const std::optional<std::string>& Response) {
    if (!Response)
        return "(none)";
    const size_t Start = Response->find("<ResultMessage>"),
                 End = Response->find("</ResultMessage>");
    return Start == std::string::npos ? "(malformed)"
                                      : Response->substr(Start + 15, End - Start - 15);
}

// One request on a connection of its own; the response's message.
std::string Ask(const TProgramDir& Program, const std::string& Request) {
    TTestClient Client(Program.Port);
    Client.Send(Request);
    return Message(Client.Receive(60000));
}

// Every line of the log either starts an entry with its time stamp or continues the entry before.
void ExpectWholeEntries(const std::string& LogPath) {
    std::istringstream In(ReadBytes(LogPath));
    static const std::regex Stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    bool Continuation = false; // after "收到消息: " (GBK) comes the request's own line
    for (std::string Line; std::getline(In, Line);) {
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        const bool Starts = std::regex_search(Line, Stamp);
        EXPECT_TRUE(Starts || Continuation) << "torn line: " << Line;
        // The stamp with its blank takes 20 characters, and the 9 bytes after it are four two-byte
        // GBK characters and a colon. Because Starts is required here, one stamped line allows a
        // single line without a stamp; a second one in a row counts as torn. The size check keeps
        // compare's start position within the line.
        Continuation = Starts && Line.size() > 20 &&
                       Line.compare(20, 9, "\xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2:") == 0;
    }
}

// Gives the first .LOG file met, or "" when there is none. Directory order is unspecified, so the
// result is definite for a folder with a single log.
std::string TheLog(const TProgramDir& Program) {
    for (const auto& Entry : std::filesystem::directory_iterator(Program.Home))
        if (Entry.path().extension() == ".LOG")
            return Entry.path().string();
    return "";
}

// A small tmpfs of the test's own, for the full and read-only disk cases.
class TSmallDisk {
public:
    // Dir and Ok are initialised before this body runs, so the folder exists when the tmpfs is
    // mounted over it. Mounting needs privileges; without them Ok stays false and the test has to
    // check it before using the disk.
    explicit TSmallDisk(const std::string& Size) {
        Ok = ::mount("tmpfs", Dir.Path().c_str(), "tmpfs", 0,
                     ("size=" + Size + ",mode=0755").c_str()) == 0;
    }
    ~TSmallDisk() {
        // The read-only view first, then the disk itself.
        while (Ok && ::umount2(Dir.Path().c_str(), MNT_DETACH) == 0) {
        }
    }
    // Puts a read-only view over the folder: files the program opens from now on are read-only,
    // as a folder made read-only by an administrator would be (root ignores file modes).
    bool ReadOnly() {
        const char* Path = Dir.Path().c_str();
        // It takes two calls because Linux ignores the read-only flag while a bind mount is being
        // made; the remount then sets it for this view alone. Files already open through the mount
        // below stay writable.
        return ::mount(Path, Path, nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, Path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    TTempDir Dir;
    bool Ok = false;
};

class LoadAndFaultTest : public testing::Test {
protected:
    // Runs once, before the first test: the thousand sockets of the silent-peers test alone come
    // close to the common soft limit of 1024 descriptors.
    static void SetUpTestSuite() { RaiseOpenFileLimit(); }
};

} // namespace

TEST_F(LoadAndFaultTest, TwoHundredConnectionsAtOnce) {
    TProgramDir Program;
    Program.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
                         "AllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Encoder("DelayMs=2\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());

    constexpr int Clients = 200;
    // The count has to equal the number of threads that arrive: with fewer threads they would all
    // wait for ever.
    std::barrier Start(Clients);
    std::mutex Mutex;
    std::vector<std::string> Problems;
    std::vector<std::thread> Threads;
    for (int C = 0; C < Clients; ++C)
        Threads.emplace_back([&, C] {
            const std::string Id = "C" + std::to_string(C);
            std::vector<std::string> Got;
            Start.arrive_and_wait();
            // Mixes both ways of using the port: 50 clients keep their connection and 150 open one
            // for each request, which makes 50 + 450 = 500 connections.
            if (C % 4 == 0) {
                // Keeps one connection for its three requests, sent one after the other.
                TTestClient Client(Program.Port);
                for (const std::string& Request : {Issue(Id, true), Read, Erase}) {
                    Client.Send(Request);
                    Got.push_back(Message(Client.Receive(60000)));
                }
            } else {
                for (const std::string& Request : {Issue(Id, true), Read, Erase}) {
                    TTestClient Client(Program.Port);
                    Client.Send(Request);
                    Got.push_back(Message(Client.Receive(60000)));
                }
            }
            // Got has three entries even when replies are missing, since Message then returns a
            // placeholder, so the indexing below holds. The blank at the end of the erase message
            // is part of the expected text.
            if (Got != std::vector<std::string>{"发卡成功", "读卡成功", "注销卡成功 "}) {
                std::lock_guard Lock(Mutex);
                Problems.push_back(Id + ": " + Got[0] + "," + Got[1] + "," + Got[2]);
            }
        });
    for (auto& Thread : Threads)
        Thread.join();
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Problems.empty()) << Problems.size() << " clients, first: " << Problems.front();
    EXPECT_EQ(Program.Stop(), 0);

    const auto Journal = Program.Journal();
    EXPECT_EQ(std::count_if(Journal.begin(), Journal.end(),
                            [](const std::string& L) { return L.rfind("OVERLAP", 0) == 0; }),
              0);
    // Equal counts of rows and distinct ids show that no card was lost or recorded twice. The
    // erasures are rows of their own with another Outcome, counted next.
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"),
                        "select count(*), count(distinct RegisterId) from T_IssueCardRecord "
                        "where Outcome = ''"),
              (TRows{{"200", "200"}}));
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"),
                        "select count(*) from T_IssueCardRecord where Outcome = 'erased'"),
              (TRows{{"200"}}));
    const auto Log = Program.Log();
    // Each of the 200 clients sends three requests, so the log needs 600 completed and, below, 600
    // received entries.
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "完成一次操作"), 3 * Clients);
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(),
                            [](const std::string& E) { return E.rfind("收到消息: \r\n", 0) == 0; }),
              3 * Clients);
    ExpectWholeEntries(TheLog(Program));
}

// Sixteen threads issue cards without pause while the program is killed. What is checked is the
// promise behind an answer: a card reported as issued must already be in the database.
TEST_F(LoadAndFaultTest, KilledMidLoadLosesNoAnsweredCard) {
    TProgramDir Program;
    Program.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Encoder("DelayMs=1\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());

    std::mutex Mutex;
    std::vector<std::string> Answered;
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Threads;
    for (int C = 0; C < 16; ++C)
        Threads.emplace_back([&, C] {
            for (int I = 0; !Stop; ++I) {
                const std::string Id = std::to_string(C) + "-" + std::to_string(I);
                try {
                    TTestClient Client(Program.Port);
                    Client.Send(Issue(Id, false));
                    if (Message(Client.Receive(60000)) == "发卡成功") {
                        std::lock_guard Lock(Mutex);
                        // The id is noted after the success message has arrived, so a request cut
                        // off by the kill makes no claim on the database.
                        Answered.push_back(Id);
                    }
                } catch (const std::exception&) {
                    return; // the program is gone
                }
            }
        });
    std::this_thread::sleep_for(1500ms);
    // A process ended by a signal is reported the way a shell does it, here as 128 + 9 = 137.
    EXPECT_EQ(Program.Stop(SIGKILL), 128 + SIGKILL);
    // Set after the kill so that the load is still running when it strikes. A thread that gets an
    // empty reply instead of an exception leaves its loop through this flag.
    Stop = true;
    for (auto& Thread : Threads)
        Thread.join();

    // With no answered card the loop over Answered would pass without checking anything.
    ASSERT_FALSE(Answered.empty());
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"), "pragma integrity_check"), (TRows{{"ok"}}));
    const TRows Stored =
        QueryRows(Program.File("Client.mdb"), "select RegisterId from T_IssueCardRecord");
    std::set<std::string> Kept;
    for (const auto& Row : Stored)
        Kept.insert(Row[0]);
    // Checked in this direction alone: a card may be recorded although the kill came before its
    // answer, so Stored can hold more ids than Answered.
    for (const auto& Id : Answered)
        EXPECT_TRUE(Kept.count(Id)) << "answered 200 but not recorded: " << Id;
    std::cout << "[ figures  ] " << Answered.size() << " cards answered before SIGKILL, "
              << Stored.size() << " recorded\n";
}

TEST_F(LoadAndFaultTest, ADatabaseLockedDeletedOrJunkCostsOnlyLogLines) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());

    sqlite3* Holder = nullptr;
    ASSERT_EQ(sqlite3_open(Program.File("Client.mdb").c_str(), &Holder), SQLITE_OK);
    // An open exclusive transaction keeps other connections from writing, so the next card is
    // answered while its record cannot be stored.
    ASSERT_EQ(sqlite3_exec(Holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Ask(Program, Issue("locked", false)), "发卡成功");
    sqlite3_exec(Holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(Holder);
    EXPECT_EQ(Ask(Program, Issue("released", false)), "发卡成功");
    // The row for "locked" is absent: a record that failed is given up, not written later when the
    // lock is gone.
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"), "select RegisterId from T_IssueCardRecord"),
              (TRows{{"released"}}));

    // The side files go too, since SQLite keeps recent changes in the -wal file and the database
    // would not be wholly gone without it.
    for (const char* Suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(Program.File(std::string("Client.mdb") + Suffix));
    EXPECT_EQ(Ask(Program, Issue("deleted", false)), "发卡成功");
    // A SQLite file starts with a fixed header, which 8192 times 'x' does not have, so this fails
    // differently from the missing file before.
    WriteBytes(Program.File("Client.mdb"), std::string(8192, 'x'));
    EXPECT_EQ(Ask(Program, Issue("junk", false)), "发卡成功");
    EXPECT_EQ(Program.Stop(), 0);

    const auto Log = Program.Log();
    const auto Has = [&](const char* Text) {
        return std::count_if(Log.begin(), Log.end(), [&](const std::string& E) {
            return E.find(Text) != std::string::npos;
        });
    };
    // One entry for each fault: the lock, the deleted file and the junk. The two cards issued
    // between and after them must not add to a count.
    EXPECT_EQ(Has("database is locked"), 1);
    EXPECT_EQ(Has("unable to open database file"), 1);
    EXPECT_EQ(Has("file is not a database"), 1);
}

// Opening a FIFO for reading or writing alone normally blocks until another process opens the
// other end. Nobody does here, so a plain open of the log or the -wal file would hang the program.
TEST_F(LoadAndFaultTest, AFifoUnderTheLogsOrTheDatabasesNameHoldsUpNothing) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    // The log's name depends on the time, so it is taken from the program's own naming code to put
    // the FIFO exactly where the log belongs.
    const std::string LogName = TLogFile::NameFor(Program.Home.string() + "/", DateTime::Now());
    ASSERT_EQ(::mkfifo(LogName.c_str(), 0660), 0);
    ASSERT_EQ(::mkfifo(Program.File("Client.mdb-wal").c_str(), 0660), 0);
    Program.Executable = "velahostra-service";
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    EXPECT_EQ(Ask(Program, Issue("fifo", false)), "发卡成功");
    TTestClient Client(Program.Port);
    Client.Send("<DoorRequest type=\"Status\"/>" + std::string(1, '\0'));
    const std::string Status = Client.Receive().value_or("(none)");
    EXPECT_NE(Status.find("<StateFileError>"), std::string::npos) << Status;
    EXPECT_NE(Status.find("is a FIFO, not a regular file"), std::string::npos) << Status;
    // The card above was answered as issued all the same: the failing store shows in the status,
    // not in the card's reply.
    EXPECT_NE(Status.find("<Store>failing</Store>"), std::string::npos) << Status;
    EXPECT_EQ(Program.Stop(SIGTERM, 10000), 0);

    // Once the FIFOs are gone, both are regular files again and the status says nothing more.
    std::filesystem::remove(LogName);
    std::filesystem::remove(Program.File("Client.mdb-wal"));
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    EXPECT_EQ(Ask(Program, Issue("plain", false)), "发卡成功");
    TTestClient Again(Program.Port);
    Again.Send("<DoorRequest type=\"Status\"/>" + std::string(1, '\0'));
    EXPECT_EQ(Again.Receive().value_or("").find("StateFileError"), std::string::npos);
    EXPECT_EQ(Program.Stop(), 0);
    // The card "fifo" was answered but has no row, and the restart does not add one.
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"), "select RegisterId from T_IssueCardRecord"),
              (TRows{{"plain"}}));
}

TEST_F(LoadAndFaultTest, AFullOrReadOnlyDiskLosesLogLinesNotAnswers) {
    TSmallDisk Disk("192m"); // room for the sanitizer builds of all four programs
    if (!Disk.Ok)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here; the full-disk case needs it";
    // Declared after Disk and so destroyed before it: the program's folder is finished with while
    // the disk is still mounted.
    TProgramDir Program(Disk.Dir.Path().string(), true);
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    // Makes sure there is a log with text in it before the disk fills up; Before is the part that
    // must survive.
    EXPECT_EQ(Ask(Program, Read), "读卡成功");
    const std::string LogPath = TheLog(Program);
    const std::string Before = ReadBytes(LogPath);

    // Fill the disk to the last byte.
    {
        std::ofstream Filler(Program.File("filler"), std::ios::binary);
        const std::string Block(1 << 16, 'f');
        // Nothing but a failed write ends this loop, so it depends on the size limit of the tmpfs;
        // on an ordinary disk it would use up all free space.
        while (Filler.write(Block.data(), Block.size()))
            ;
    }
    EXPECT_EQ(Ask(Program, Read), "读卡成功");
    EXPECT_EQ(Ask(Program, Issue("full", false)), "发卡成功");
    // New entries may be missing on a full disk, but the earlier text must still stand unchanged
    // at the front, and what follows it may not contain half-written entries.
    EXPECT_EQ(ReadBytes(LogPath).substr(0, Before.size()), Before);
    ExpectWholeEntries(LogPath);

    // The filler has to go before the remount, since nothing can be deleted through a read-only
    // view.
    std::filesystem::remove(Program.File("filler"));
    ASSERT_TRUE(Disk.ReadOnly());
    // The log keeps its file open and looks at it once a second: then it finds it unwritable.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Ask(Program, Read), "读卡成功");
    // Copied after one more request, which gives the log the occasion to look at its file. From
    // here on the issue and the erase must be answered without changing a byte of it.
    const std::string AtRemount = ReadBytes(LogPath);
    EXPECT_EQ(Ask(Program, Issue("read-only", false)), "发卡成功");
    EXPECT_EQ(Ask(Program, Erase), "注销卡成功 ");
    EXPECT_EQ(ReadBytes(LogPath), AtRemount);
    EXPECT_EQ(Program.Stop(), 0);
}

TEST_F(LoadAndFaultTest, ClosingWhileTheEncoderIsSlowWaitsForTheCard) {
    TProgramDir Program;
    Program.WriteOptions();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    // Set once the program is listening, so that its start is not slowed down.
    Program.Encoder("DelayMs=6000\n");
    TTestClient Client(Program.Port);
    Client.Send(Issue("slow", false));
    // Waits at most 200 × 10 ms = 2 s for the fourth log entry, well inside the encoder's delay of
    // 6 s, so the stop below comes in the middle of the work.
    for (int I = 0; I < 200 && Program.Log().size() < 4; ++I)
        std::this_thread::sleep_for(10ms); // the request is inside the encoder
    EXPECT_EQ(Program.Stop(SIGTERM, 60000), 0);
    const auto Journal = Program.Journal();
    ASSERT_GE(Journal.size(), 2u);
    // LV3_FreeSystem must be last and occur once, with another LV3_ call just before it: the
    // encoder is released after the card's work, not during it.
    EXPECT_EQ(Journal.back(), "LV3_FreeSystem");
    EXPECT_NE(Journal[Journal.size() - 2].find("LV3_"), std::string::npos);
    EXPECT_EQ(std::count(Journal.begin(), Journal.end(), "LV3_FreeSystem"), 1);
}

TEST_F(LoadAndFaultTest, AThousandSilentPeersDoNotStopTheService) {
    TProgramDir Program;
    Program.WriteOptions("", "AllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const long Before = Program.ResidentKiB();
    // Holding the clients here keeps their connections open until the test ends; none of them
    // sends anything.
    std::vector<std::unique_ptr<TTestClient>> Silent;
    for (int I = 0; I < 1000; ++I) {
        Silent.push_back(std::make_unique<TTestClient>(Program.Port));
        // Paced: a burst of connects overflows the 15-deep listen queue and costs a 1 s retry.
        std::this_thread::sleep_for(1ms);
    }
    TTestClient Client(Program.Port);
    Client.Send(Read);
    EXPECT_EQ(Message(Client.Receive(60000)), "读卡成功");
    const long After = Program.ResidentKiB();
    std::cout << "[ figures  ] resident memory " << Before / 1024 << " MiB idle, " << After / 1024
              << " MiB with 1000 silent connections\n";
    // ResidentKiB counts in KiB, so the bound is 300 MiB in total, not growth over Before, which
    // is only printed.
    EXPECT_LT(After, 300 * 1024);
    EXPECT_EQ(Program.Stop(), 0); // ends every silent connection on its way out
}

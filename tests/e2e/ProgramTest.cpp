#include "ProgramSupport.h"
#include "store/local/SqliteRecordStore.h"

#include "platform/DateTime.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The NUL ends a request on the wire. It is added as a string of its own because joining a literal
// would stop at the NUL.
const std::string Read = "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0');
const std::string Erase = "<DoorRequest type=\"EraseCard\"/>" + std::string(1, '\0');

// Opens a new connection for each request. The fallback text holds no result code, so a missing
// answer fails the caller's search and does not throw.
std::string Ask(int Port, const std::string& Request) {
    TTestClient Client(Port);
    Client.Send(Request);
    return Client.Receive().value_or("(no response)");
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Text) {
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& Line) {
        return Line.find(Text) != std::string::npos;
    });
}

} // namespace

// One issue, one copy, one read and one erase go through a running program; the journal, the
// database and the log must then agree on these four operations.
TEST(Program, ServesAPmsFromStartToOrderlyStop) {
    TProgramDir Program;
    Program.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0); // Client.mdb; the password is already there
    const std::string Today = DateTime::Format("yyyymmdd", DateTime::Now());
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());

    EXPECT_NE(Ask(Program.Port, IssueRequest("01", false)).find("<ResultCode>200</ResultCode>"),
              std::string::npos);
    // The copy reports the same card number as the records of the first issue further down: a copy
    // is a second record of one card, not a new number.
    EXPECT_NE(Ask(Program.Port, IssueRequest("01", true)).find("<CardNo>169552957</CardNo>"),
              std::string::npos);
    EXPECT_NE(Ask(Program.Port, Read).find("读卡成功"), std::string::npos);
    EXPECT_NE(Ask(Program.Port, Erase).find("注销卡成功 "), std::string::npos);

    // LV3_FreeSystem and the closing log line belong to the shutdown, so the files are read only
    // after it.
    EXPECT_EQ(Program.Stop(), 0);
    const auto Journal = Program.Journal();
    ASSERT_FALSE(Journal.empty());
    EXPECT_EQ(Journal.back(), "LV3_FreeSystem");
    EXPECT_EQ(
        std::count_if(Journal.begin(), Journal.end(),
                      [](const std::string& L) { return L.rfind("LV3_IssueGuestCard", 0) == 0; }),
        2);
    // 000101 is building 00, floor 01 and room 01 from IssueRequest. Two issues for the same room
    // leave one row.
    EXPECT_EQ(QueryRows(Program.Dir.File("Client.mdb"), "select RoomNo from T_Room"),
              (TRows{{"000101"}}));
    // The erase is kept too: the card's records then say it opens no door.
    EXPECT_EQ(
        QueryRows(Program.Dir.File("Client.mdb"),
                  "select CardNo, IsCopy, Outcome from T_IssueCardRecord order by Id"),
        (TRows{{"169552957", "0", ""}, {"169552957", "1", ""}, {"169552957", "0", "erased"}}));
    ASSERT_TRUE(std::filesystem::exists(Program.Dir.File(Today + ".LOG")));
    const auto Log = Program.Log();
    EXPECT_EQ(Log.front(), "系统初始化成功");
    // One completion line for each of the four requests.
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "完成一次操作"), 4);
    EXPECT_TRUE(Contains(Log, "房间(01)发卡成功"));
    EXPECT_TRUE(Contains(Log, "注销卡成功"));
    // The window logs its server's start and stop as the service does.
    EXPECT_NE(std::find(Log.begin(), Log.end(), "门锁接口监听服务器已经启动..."), Log.end());
    EXPECT_EQ(Log.back(), "接口监听服务器已经停止。");
    // Nothing was written where the program was started from.
    EXPECT_TRUE(std::filesystem::is_empty(Program.WorkingDir.Path()));
}

// Setup is not run, so there is no Client.mdb although SaveDoorlockRecord asks for one. The
// failure must cost one log line, not the service.
TEST(Program, WithoutClientMdbItLogsOneLineAndStillAnswers) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    // The start line follows the port's opening.
    for (int I = 0; I < 250 && Program.Log().size() < 3; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto AtStart = Program.Log();
    // Exactly three, in order: the database error, the encoder's start and the server's start. A
    // database error logged twice would show up here.
    ASSERT_EQ(AtStart.size(), 3u);
    EXPECT_NE(AtStart[0].find("unable to open database file"), std::string::npos) << AtStart[0];
    EXPECT_EQ(AtStart[1], "系统初始化成功");
    EXPECT_EQ(AtStart[2], "门锁接口监听服务器已经启动...");
    EXPECT_NE(Ask(Program.Port, IssueRequest("02", false)).find("<ResultCode>200</ResultCode>"),
              std::string::npos);
    EXPECT_EQ(Program.Stop(), 0);
    // Creating the database is left to setup; the program must not make an empty one by opening
    // it.
    EXPECT_FALSE(std::filesystem::exists(Program.Dir.File("Client.mdb")));
}

// The argument false leaves libLevelLock.so out of the directory. The port must open all the same,
// so that the PMS gets a 500 to show and not a refused connection.
TEST(Program, WithoutTheEncoderLibraryItOpensAndAnswersFailures) {
    TProgramDir Program(false);
    Program.WriteOptions();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    EXPECT_NE(Ask(Program.Port, Read).find("<ResultCode>500</ResultCode>"), std::string::npos);
    EXPECT_EQ(Program.Stop(), 0);
    EXPECT_TRUE(Contains(Program.Log(), "系统初始化失败 无法加载门锁动态库 "));
}

TEST(Program, SetupCreatesTheDatabaseAndSetsTheFirstPasswordOnly) {
    TProgramDir Program;
    EXPECT_EQ(Program.Setup("first\n"), 0);
    // The whole file is kept for comparison, so the second setup is caught if it changes anything
    // at all, not just the password.
    const std::string Options = ReadBytes(Program.Dir.File("Option.ini"));
    EXPECT_NE(Options.find("Password=$argon2id$"), std::string::npos);
    EXPECT_EQ(QueryRows(Program.Dir.File("Client.mdb"), "select count(*) from T_Room"),
              (TRows{{"0"}}));
    EXPECT_EQ(Program.Setup("second\n"), 0);
    EXPECT_EQ(ReadBytes(Program.Dir.File("Option.ini")), Options); // kept
    // Only this switch replaces a password that is already set; the same input without it changed
    // nothing above.
    EXPECT_EQ(Program.Setup("second\n", {"--reset-password"}), 0);
    EXPECT_NE(ReadBytes(Program.Dir.File("Option.ini")), Options);
    EXPECT_NE(Program.Setup("\n", {"--reset-password"}), 0); // empty refused
}

TEST(Program, SetupLoadsARoomMapWholeOrNotAtAll) {
    TProgramDir Program;
    ASSERT_EQ(Program.Setup("first\n"), 0);
    const std::string Good = Program.Dir.File("rooms.csv"), Bad = Program.Dir.File("bad.csv");
    WriteBytes(Good, "PMS room,building,floor,room\r\n1205,1,12,5\r\n1206,1,12,6\r\n");
    // The first row is good; the next has a room that does not fit the two digits of a lock key,
    // and the last maps 1205 a second time. Room 1206 is absent, so a load that cleared the old
    // map before checking would lose it.
    WriteBytes(Bad, "1205,1,12,5\n1207,1,12,300\n1205,2,1,1\n");
    // The inner quotes are for the shell, since Setup passes its extra arguments on as they are.
    EXPECT_EQ(Program.Setup("", {"--room-map", "'" + Good + "'"}), 0);
    const auto Map = [&] {
        return QueryRows(Program.Dir.File("Client.mdb"),
                         "select PmsRoom, LockKey from T_RoomMap order by PmsRoom");
    };
    // A lock key is building, floor and room with two digits each: 1, 12 and 5 give 011205.
    EXPECT_EQ(Map(), (TRows{{"1205", "011205"}, {"1206", "011206"}}));
    // The key link's set-up turns on what its keys need.
    const std::string Options = ReadBytes(Program.Dir.File("Option.ini"));
    EXPECT_NE(Options.find("UseNativeDoorlockDb=1"), std::string::npos) << Options;
    EXPECT_NE(Options.find("SaveDoorlockRecord=1"), std::string::npos) << Options;
    EXPECT_EQ(Program.Setup("", {"--room-map", "'" + Bad + "'"}), 1);
    EXPECT_EQ(Map(), (TRows{{"1205", "011205"}, {"1206", "011206"}})); // nothing changed
    // Reads the same file through the store class, so the map is checked by lookup as well as by
    // raw query. An unknown room gives no value instead of an error.
    TSqliteRecordStore Store(Program.Dir.File("Client.mdb"));
    const auto Mapped = Store.MappedRoom("1206");
    ASSERT_TRUE(Mapped);
    EXPECT_EQ(Mapped->LockKey(), "011206");
    EXPECT_EQ(Store.MappedRoom("9999"), std::nullopt);
    // Only a regular file, named itself: a FIFO, a device or a link is refused at once.
    const std::string Fifo = Program.Dir.File("rooms.fifo"), Link = Program.Dir.File("link.csv");
    // Opening a FIFO without a writer blocks, and /dev/zero never ends, so a setup that simply
    // read its argument would hang here instead of returning 1.
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(Good, Link);
    for (const std::string& Refused : {Fifo, std::string("/dev/zero"), Link})
        EXPECT_EQ(Program.Setup("", {"--room-map", "'" + Refused + "'"}), 1) << Refused;
    EXPECT_EQ(Map(), (TRows{{"1205", "011205"}, {"1206", "011206"}}));
    // A desk on the shared ledger: its map is the ledger's, so one here is refused.
    ASSERT_TRUE(TIniFile(Program.Dir.File("Option.ini"))
                    .WriteString("DoorlockOption", "SharedLedger", "1"));
    // This map is well formed, so the refusal can come only from the SharedLedger switch set just
    // before.
    WriteBytes(Good, "1301,1,13,1\n");
    EXPECT_EQ(Program.Setup("", {"--room-map", "'" + Good + "'"}), 1);
    EXPECT_EQ(Map(), (TRows{{"1205", "011205"}, {"1206", "011206"}}));
}

TEST(Program, SetupWritesTheAllowListAndRefusesEntriesThatAreNoAddress) {
    TProgramDir Program;
    // The list mixes commas and spaces and ends with ::1. The file must hold it in one form, with
    // the local addresses first and ::1 not repeated.
    EXPECT_EQ(Program.Setup("pw\n", {"--allow", "'10.0.0.5, 10.0.1.0/24 ::1'"}), 0);
    const std::string Options = ReadBytes(Program.Dir.File("Option.ini"));
    // This computer first: the desk's own tools keep working.
    EXPECT_NE(Options.find("; This computer and the hosts after it may connect (velahostra-setup "
                           "--allow).\r\nAllowedHosts=127.0.0.1, ::1, 10.0.0.5, 10.0.1.0/24\r\n"),
              std::string::npos)
        << Options;
    EXPECT_EQ(Program.Setup("", {"--allow", "'10.0.0.5, pms.hotel'"}), 1);
    EXPECT_EQ(Program.Setup("", {"--monitor", "'nagios.hotel'"}), 1);
    EXPECT_EQ(ReadBytes(Program.Dir.File("Option.ini")), Options);
    EXPECT_EQ(Program.Setup("", {"--monitor", "10.0.9.9"}), 0);
    EXPECT_NE(ReadBytes(Program.Dir.File("Option.ini")).find("MonitorHosts=10.0.9.9\r\n"),
              std::string::npos);
}

TEST(Program, AllowKeepsThisComputerAllowOnlyDoesNotAndAReloadReadsTheListAgain) {
    TProgramDir Program;
    // Both arguments are empty, so no AllowedHosts line is written and the list comes from setup
    // alone.
    Program.WriteOptions("", "");
    ASSERT_EQ(Program.Setup("pw\n", {"--allow", "127.0.0.5"}), 0);
    Program.Executable = "velahostra-service";
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const auto Served = [&](const std::string& From) {
        TTestClient Client(Program.Port, From);
        Client.Send("<DoorRequest type=\"Status\"/>" + std::string(1, '\0'));
        return Client.Receive(5000).has_value();
    };
    EXPECT_TRUE(Served("127.0.0.1"));
    EXPECT_TRUE(Served("127.0.0.5"));
    EXPECT_FALSE(Served("127.0.0.6"));

    ASSERT_EQ(Program.Setup("", {"--allow-only", "127.0.0.6"}), 0);
    EXPECT_FALSE(Served("127.0.0.6")); // read at start only, until told
    ::kill(Program.ProcessId(), SIGHUP);
    bool Reloaded = false;
    // The signal returns before the program has acted on it, so the new address is tried until it
    // is served.
    for (int I = 0; I < 100 && !Reloaded; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Reloaded = Served("127.0.0.6");
    }
    EXPECT_TRUE(Reloaded);
    EXPECT_FALSE(Served("127.0.0.1"));
    EXPECT_TRUE(Program.Running());
    EXPECT_EQ(Program.Stop(), 0);
    const auto Log = Program.Log();
    EXPECT_TRUE(Contains(Log, "已重新读取 [SysOption] AllowedHosts"));
}

// Setup is run by root on a directory that belongs to another user. The files it leaves must have
// that user's ownership, and that user's limits must hold for it.
TEST(Program, RootSetupActsAsTheOwnerOfTheDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: setup switches users only when root runs it";
    constexpr uid_t Nobody = 65534;
    TProgramDir Program;
    const std::string Ini = Program.Dir.File("Option.ini");
    WriteBytes(Ini, "[SysOption]\r\nPassword=x\r\n");
    // Ownership changes before the mode is set, because on Linux chown clears the set-user-ID bit
    // of an executable. Client.mdb is not there yet, so setup has to create it for the same owner.
    for (const std::string& Path : {Program.Dir.Path().string(), Ini})
        ASSERT_EQ(::chown(Path.c_str(), Nobody, Nobody), 0);
    // A program planted as Option.ini must not come back set-user-ID and owned by root.
    ASSERT_EQ(::chmod(Ini.c_str(), 04775), 0);
    EXPECT_EQ(Program.Setup("", {"--allow", "127.0.0.1"}), 0);
    for (const char* Name : {"Option.ini", "Client.mdb"}) {
        struct stat Info {};
        ASSERT_EQ(::stat(Program.Dir.File(Name).c_str(), &Info), 0) << Name;
        EXPECT_EQ(Info.st_uid, Nobody) << Name;
        EXPECT_EQ(Info.st_gid, Nobody) << Name;
        // The mask covers the set-ID and sticky bits and all rights of others, but leaves the
        // group's alone. The starting mode 04775 would give 04005 here, while 0640 gives 0.
        EXPECT_EQ(Info.st_mode & 07007, 0u) << Name << " " << std::oct << Info.st_mode;
    }
    EXPECT_NE(ReadBytes(Ini).find("AllowedHosts=127.0.0.1"), std::string::npos);

    // Where the owner may not write, neither may root's setup.
    ASSERT_EQ(::chmod(Program.Dir.Path().c_str(), 0555), 0);
    // Permission bits do not stop root, so this fails only if setup has really given up root's
    // rights before writing.
    EXPECT_EQ(Program.Setup("", {"--allow", "10.0.0.9"}), 1);
    EXPECT_EQ(ReadBytes(Ini).find("10.0.0.9"), std::string::npos);
    ::chmod(Program.Dir.Path().c_str(), 0755);
}

TEST(Program, ThePmsToolsStatusExitsAsMonitoringExpects) {
    // Only the exit code matters to a monitoring system, so the output is thrown away.
    const auto Run = [](const std::string& Command) {
        FILE* Pipe = ::popen((Command + " >/dev/null 2>&1").c_str(), "r");
        return WEXITSTATUS(::pclose(Pipe));
    };
    // Exit is what the status command must return while the program runs: 0 when a key can be
    // made, 1 when only the store fails, 2 when the encoder is hung or missing.
    struct TCase {
        bool WithEncoder;
        std::string Options, Encoder;
        int Exit;
    };
    const TCase Cases[] = {
        {true, "", "", 0},                         // a key can be made now
        {true, "SaveDoorlockRecord=1\r\n", "", 1}, // no Client.mdb: the store fails
        {true, "EncoderTimeoutSeconds=1\r\n", "DelayMs=4000\n", 2}, // hung past the time-out
        {false, "", "", 2},                                         // no encoder library
    };
    for (const auto& Case : Cases) {
        TProgramDir Program(Case.WithEncoder);
        Program.WriteOptions(Case.Options);
        Program.Start();
        ASSERT_TRUE(Program.WaitListening());
        const std::string Tool =
            "'" + Program.File("velahostra-pms") + "' --port " + std::to_string(Program.Port) + " ";
        // The delay is written after the start, so it holds up the card read and not the program's
        // opening.
        if (!Case.Encoder.empty()) {
            Program.Encoder(Case.Encoder);
            // The read gets its own thread because its answer is held up by the encoder, while the
            // status must be asked during that time.
            std::thread Hanging([&] { Ask(Program.Port, Read); });
            // Hung once the call has run past the one-second time-out (the call takes four).
            int Exit = -1;
            // Twelve tries of 250 ms cover about three seconds: past the one-second time-out, but
            // before the four-second call returns and the state clears.
            for (int I = 0; I < 12 && Exit != Case.Exit; ++I) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                Exit = Run(Tool + "status");
            }
            EXPECT_EQ(Exit, Case.Exit) << Case.Options;
            // The thread uses Program by reference and its call is still running, so it is joined
            // before the program is stopped.
            Hanging.join();
        } else {
            EXPECT_EQ(Run(Tool + "status"), Case.Exit) << Case.Options;
        }
        EXPECT_EQ(Program.Stop(), 0);
        EXPECT_EQ(Run(Tool + "status"), 2); // no answer at all
    }
}

TEST(Program, AMonitoringHostAsksForTheStatusAndNothingElse) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n",
                         "AllowedHosts=127.0.0.1\r\nMonitorHosts=127.0.0.7\r\n");
    ASSERT_EQ(Program.Setup("admin\n"), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const auto FromMonitor = [&](const std::string& Request) {
        TTestClient Client(Program.Port, "127.0.0.7");
        Client.Send(Request + std::string(1, '\0'));
        return Client.Receive().value_or("(closed unanswered)");
    };
    EXPECT_EQ(FromMonitor("<DoorRequest type=\"Status\"/>").find("<StatusResponse>"), 0u);
    const std::string Issue = IssueRequest("05", false);
    // FromMonitor adds the NUL itself, so the one IssueRequest brings is cut off; otherwise two
    // would be sent.
    EXPECT_EQ(FromMonitor(Issue.substr(0, Issue.size() - 1)), "(closed unanswered)");
    EXPECT_EQ(FromMonitor("<DoorRequest type=\"CardInfo\"/>"), "(closed unanswered)");
    EXPECT_EQ(FromMonitor("<DoorRequest type=\"ReadCard\"/>"), "(closed unanswered)");
    // The PMS itself is served as before, CardInfo included.
    EXPECT_NE(Ask(Program.Port, "<DoorRequest type=\"CardInfo\"/>" + std::string(1, '\0'))
                  .find("<CardInfoResponse>"),
              std::string::npos);
    EXPECT_EQ(Program.Stop(), 0);
    // A closed connection alone would not show that nothing happened: the journal proves that the
    // refused issue never reached the encoder.
    const auto Journal = Program.Journal();
    EXPECT_TRUE(std::none_of(Journal.begin(), Journal.end(), [](const std::string& Line) {
        return Line.rfind("LV3_IssueGuestCard", 0) == 0;
    }));
    const auto Log = Program.Log();
    // Three refusals are expected, for IssueCard, CardInfo and ReadCard; the permitted Status must
    // not add a fourth.
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(),
                            [](const std::string& Line) {
                                return Line.rfind("拒绝来自 127.0.0.7 的请求", 0) == 0 &&
                                       Line.find("MonitorHosts") != std::string::npos;
                            }),
              3);
}

TEST(Program, ASecondSignalEndsAShutdownThatWaitsForAHungEncoder) {
    TProgramDir Program;
    Program.WriteOptions();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    // Set after the start so that only the read below hangs. Sixty seconds outlast every wait in
    // this test.
    Program.Encoder("DelayMs=60000\n");
    TTestClient Client(Program.Port);
    Client.Send(Read);
    // The start accounts for two log lines here, so a third shows that the request has come in.
    for (int I = 0; I < 200 && Program.Log().size() < 3; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // inside the encoder
    ::kill(Program.ProcessId(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(Program.Running()); // the orderly shutdown waits for the call
    // Stop sends the second signal. Exit code 1 sets a forced end apart from an orderly 0, and ten
    // seconds are too short for the call to have finished by itself.
    EXPECT_EQ(Program.Stop(SIGTERM, 10000), 1);
    EXPECT_TRUE(Contains(Program.Log(), "放弃仍在进行的编码器调用"));
}

TEST(Program, APortInUseStillOpensAndASignalEndsItInOrder) {
    TProgramDir Program;
    TTcpServer Holder([](TTcpConnection&) {});
    Program.WriteOptions();
    // The port is taken before the program starts, so its own bind must fail.
    Holder.Open(Program.Port);
    Program.Start();
    // The bind error box holds the window up; the signal closes the box and ends the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // WaitListening would be no use here: Holder accepts on the same port, so it would succeed
    // whatever the program did. A fixed pause takes its place.
    ASSERT_TRUE(Program.Running());
    EXPECT_EQ(Program.Stop(), 0);
    // The encoder must be released even though the server never opened.
    EXPECT_EQ(Program.Journal().back(), "LV3_FreeSystem");
}

TEST(Program, ThePmsToolIssuesReadsAndReportsFailures) {
    TProgramDir Program;
    Program.WriteOptions();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const std::string Tool =
        "'" + Program.File("velahostra-pms") + "' --port " + std::to_string(Program.Port) + " ";
    // Error output is merged in, because the message about a failed connection is checked as well
    // as the exit code.
    const auto Run = [](const std::string& Command, std::string& Output) {
        Output.clear();
        FILE* Pipe = ::popen((Command + " 2>&1").c_str(), "r");
        char Buffer[512];
        while (std::fgets(Buffer, sizeof Buffer, Pipe))
            Output += Buffer;
        return WEXITSTATUS(::pclose(Pipe));
    };
    std::string Output;
    EXPECT_EQ(
        Run(Tool + "issue 00/01/01 '张 三' '2024-03-01 14:00:00' '2099-03-03 12:00:00' --copy",
            Output),
        0);
    EXPECT_NE(Output.find("<ResultCode>200</ResultCode>"), std::string::npos) << Output;
    EXPECT_EQ(Run(Tool + "read", Output), 0);
    // The simulator's settings are changed under the running program, and the next operation must
    // already fail for want of a card.
    Program.Encoder("CardPresent=0\n");
    EXPECT_EQ(Run(Tool + "erase", Output), 1);
    EXPECT_EQ(Run("echo '<r type=\"IssueCard\"/>' | " + Tool + "send -", Output), 2);
    EXPECT_EQ(Run("echo '<r type=\"Status\"/>' | " + Tool + "send -", Output), 0); // its own kind
    EXPECT_NE(Output.find("<StatusResponse>"), std::string::npos) << Output;
    // The room lacks its third part and x, y and z are no guest and times, so the tool gives a
    // code of its own, apart from those for failed requests.
    EXPECT_EQ(Run(Tool + "issue 00/01 x y z", Output), 4);
    // Sent twice with its id (a quote in it is escaped): one answer, one card.
    Program.Encoder("");
    // The single quotes keep the double quote in the id for the tool, which has to escape it in
    // the XML attribute.
    const std::string Twice =
        Tool + "issue 00/01/02 G '2024-03-01 14:00:00' '2099-03-03 12:00:00' --id 'PMS-\"7'";
    std::string Again;
    EXPECT_EQ(Run(Twice, Output), 0);
    EXPECT_EQ(Run(Twice, Again), 0);
    // The repeat must be the first answer again, character for character, and the journal must
    // show a single write for room 00/01/02.
    EXPECT_EQ(Again, Output);
    EXPECT_NE(Output.find("<RequestID>PMS-\"7</RequestID>"), std::string::npos) << Output;
    const auto Journal = Program.Journal();
    EXPECT_EQ(std::count_if(Journal.begin(), Journal.end(),
                            [](const std::string& Line) {
                                return Line.find("room=01000102") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(Program.Stop(), 0);
    EXPECT_EQ(Run(Tool + "read", Output), 3);
    EXPECT_NE(Output.find("cannot connect"), std::string::npos) << Output;
    // The third journal line is the first issue, made with --copy; these options are the ones
    // Cards reads as a copy.
    EXPECT_NE(Program.Journal().at(2).find("options=0100040000001000"), std::string::npos);
}

TEST(Program, AKilledProgramHasLoggedEveryEntryBeforeItsAnswer) {
    TProgramDir Program;
    Program.WriteOptions();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    for (int I = 0; I < 20; ++I) {
        // Each read is answered before the next is sent, so no request is under way at the kill
        // and the counts below are exactly twenty.
        const std::string Answer = Ask(Program.Port, Read);
        ASSERT_NE(Answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << Answer;
    }
    Program.Stop(SIGKILL);
    // Twenty answered reads: each request's lines up to its outcome were in the file before the
    // PMS had its answer; nothing held back in the program died with it.
    const auto Log = Program.Log();
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "读卡成功，卡号为：169552957"), 20);
    EXPECT_EQ(std::count(Log.begin(), Log.end(), "收到消息: \r\n<DoorRequest type=\"ReadCard\"/>"),
              20);
}

// Sends a fixed series of requests to one program. After each one the answer and the total number
// of card writes show whether the id was new, repeated, misused or refused.
TEST(Program, ARequestIdIsBoundToItsRequest) {
    TProgramDir Program;
    Program.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const auto Issue = [](const std::string& Id, const std::string& Floor, const std::string& Room,
                          const std::string& In = "2024-03-01") {
        return "<DoorRequest type=\"IssueCard\" id=\"" + Id +
               "\"><Head/><RegisterId>R1</RegisterId><Building>0</Building><Floor>" + Floor +
               "</Floor><Room>" + Room + "</Room><Guest>G</Guest><InDate>" + In +
               "</InDate><InTime>14:00:00</InTime><OutDate>2099-03-03</OutDate><OutTime>12:00:00"
               "</OutTime><Copy>0</Copy></DoorRequest>" +
               std::string(1, '\0');
    };
    // Counts over the whole journal, so the expected numbers are running totals and a repeat shows
    // as no change.
    const auto Writes = [&Program] {
        const auto Journal = Program.Journal();
        return std::count_if(Journal.begin(), Journal.end(), [](const std::string& Line) {
            return Line.rfind("LV3_IssueGuestCard", 0) == 0;
        });
    };
    // Takes the text between the tags; "<Reason>" is eight characters long. An answer without the
    // element gives "-", which the table uses for success.
    const auto Reason = [](const std::string& Answer) {
        const size_t At = Answer.find("<Reason>");
        return At == std::string::npos ? std::string("-")
                                       : Answer.substr(At + 8, Answer.find("</Reason>") - At - 8);
    };
    // 128 characters is the longest id these cases accept; one more makes it invalid.
    const std::string Long(128, 'k');
    // The order matters, as each row builds on the ids and writes before it. Id A is bound to room
    // 000101: floor and room "01" lead to the same key and get the old answer, while room 2 or
    // another arrival date is a reuse. Id B is refused for its stay before a write, so it stays
    // free and the corrected request makes write 2. Empty ids are not remembered, so the same
    // request writes twice, giving 3 and 4.
    const struct {
        std::string Request;
        const char* Code;
        std::string Reason;
        long Writes; // in all, after the request
    } Cases[] = {
        {Issue("A", "1", "1"), "200", "-", 1},
        {Issue("A", "1", "1"), "200", "-", 1},   // the same request again: its answer
        {Issue("A", "01", "01"), "200", "-", 1}, // the same room key
        {Issue("A", "1", "2"), "500", "id-reused", 1},
        {Issue("A", "1", "1", "2024-03-02"), "500", "id-reused", 1}, // another stay
        {Issue("B", "1", "3", "2100-01-01"), "500", "stay", 1},      // refused before the write
        {Issue("B", "1", "3"), "200", "-", 2},                       // corrected: the id is free
        {Issue("", "1", "4"), "200", "-", 3},                        // no id
        {Issue("", "1", "4"), "200", "-", 4},
        {Issue(Long, "1", "5"), "200", "-", 5},
        {Issue(Long + "k", "1", "6"), "500", "invalid", 5},
        {Issue("a b", "1", "6"), "500", "invalid", 5},
        {Issue("房6", "1", "6"), "500", "invalid", 5},
        // Fewer than five elements with an id: answered, never closed.
        {"<DoorRequest type=\"IssueCard\" "
         "id=\"C\"><Head/><RegisterId>R</RegisterId></DoorRequest>" +
             std::string(1, '\0'),
         "500", "invalid", 5},
    };
    for (const auto& Case : Cases) {
        const std::string Answer = Ask(Program.Port, Case.Request);
        EXPECT_NE(Answer.find(std::string("<ResultCode>") + Case.Code + "</ResultCode>"),
                  std::string::npos)
            << Case.Request << "\n"
            << Answer;
        EXPECT_EQ(Reason(Answer), Case.Reason) << Case.Request;
        EXPECT_EQ(Writes(), Case.Writes) << Case.Request;
    }
    EXPECT_TRUE(Contains(Program.Log(), "请求号 A 已用于房间 000101 的另一请求，房间 000102"));
    // Every answer to a request with an id starts with it; without one, as always.
    const std::string Status =
        Ask(Program.Port, "<DoorRequest type=\"Status\" id=\"S-1\"/>" + std::string(1, '\0'));
    // rfind from position 0 is a test for the beginning: the id must be the first element, ahead
    // of the port.
    EXPECT_EQ(Status.rfind("<StatusResponse><RequestID>S-1</RequestID><Port>", 0), 0u) << Status;
    EXPECT_EQ(Ask(Program.Port, "<DoorRequest type=\"Status\"/>" + std::string(1, '\0'))
                  .rfind("<StatusResponse><Port>", 0),
              0u);
    const std::string Info =
        Ask(Program.Port, "<DoorRequest type=\"CardInfo\" id=\"I-1\"/>" + std::string(1, '\0'));
    EXPECT_EQ(Info.rfind("<CardInfoResponse><RequestID>I-1</RequestID><ResultCode>200", 0), 0u)
        << Info;
    // A single space is not an empty id. It is refused as invalid, whereas an empty one in the
    // table counts as none.
    const std::string BadStatus =
        Ask(Program.Port, "<DoorRequest type=\"Status\" id=\" \"/>" + std::string(1, '\0'));
    EXPECT_EQ(Reason(BadStatus), "invalid") << BadStatus;
    EXPECT_EQ(Program.Stop(), 0);
}

// Kills the program in the middle of a card write, starts it again in the same directory and
// repeats the request. The card may or may not have been written, so the id must be reported as
// interrupted and not tried anew.
TEST(Program, AnIdWhoseWriteWasCutOffIsInterruptedNeverWrittenAgain) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    // Four seconds of delay keep the write open long enough to be found and cut off.
    Program.Encoder("DelayMs=4000\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    std::string Request = IssueRequest("01", false);
    // The 16 characters replaced are the type attribute, put back with an id behind it. The same
    // text is sent again after the restart, so a changed request cannot be the reason for the
    // refusal.
    Request.replace(Request.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" id=\"CUT-1\"");
    // Receive blocks until the kill breaks the connection, so the client waits on its own thread.
    std::thread Pms([&] {
        TTestClient Client(Program.Port);
        Client.Send(Request);
        Client.Receive(); // none: the program is killed first
    });
    // Killed once the write has begun: its id is kept as running.
    TRows Running;
    // Polls for about two seconds, within the four-second delay, so a row found here means that
    // the write is still going on.
    for (int I = 0; I < 200 && Running.empty(); ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Running = QueryRows(Program.File("Client.mdb"),
                            "select RequestId from T_IssueCardRecord where Outcome = 'running'");
    }
    ASSERT_EQ(Running, (TRows{{"CUT-1"}}));
    // Death by SIGKILL is reported as 128 + 9 = 137, which shows that the program did not end by
    // itself first.
    EXPECT_EQ(Program.Stop(SIGKILL), 128 + SIGKILL);
    Pms.join();

    // The delay is lifted before the restart, so a wrongly repeated write would finish quickly and
    // appear in the journal.
    Program.Encoder("");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const std::string Again = Ask(Program.Port, Request);
    EXPECT_NE(Again.find("<ResultCode>500</ResultCode>"), std::string::npos) << Again;
    EXPECT_NE(Again.find("<Reason>interrupted</Reason>"), std::string::npos) << Again;
    EXPECT_EQ(Program.Stop(), 0);
    const auto Journal = Program.Journal();
    // The cut-off call left no line of its own, so any issue line here would be a second write.
    EXPECT_EQ(
        std::count_if(Journal.begin(), Journal.end(),
                      [](const std::string& L) { return L.rfind("LV3_IssueGuestCard", 0) == 0; }),
        0);
    // The restarted program counts the running rows it found: the one for CUT-1.
    EXPECT_TRUE(Contains(Program.Log(), "上次运行在写卡时中断的请求 1 个"));
}

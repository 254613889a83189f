// velahostra-service as systemd runs it, one instance per state directory for both programs, and
// the window program without a display.
#include "ProgramSupport.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The closing zero byte is added as a string of its own, because one written inside the literal
// would end the text when it is converted to std::string.
const std::string Issue =
    "<DoorRequest type=\"IssueCard\"><Head/><RegisterId>S1</RegisterId><B>00</B><F>01</F>"
    "<R>05</R><Guest>Guest</Guest><D>2024-03-01</D><T>14:00:00</T><D>2099-03-03</D>"
    "<T>12:00:00</T><Copy>0</Copy></DoorRequest>" +
    std::string(1, '\0');

// A program of Dir started with Environment changes ("NAME=value" sets, "NAME" unsets); its
// standard error goes to ErrorFile.
class TChild {
public:
    TChild(const std::string& Exe, const std::vector<std::string>& Environment,
           const std::string& ErrorFile) {
        Pid = ::fork();
        if (Pid == 0) {
            // Runs in the child after the fork, so the test process and later children keep their
            // environment. The split is at the first '=', so a value may contain more of them:
            // "QT_QPA_PLATFORM=offscreen" splits at index 15.
            for (const auto& Change : Environment) {
                const size_t Equals = Change.find('=');
                if (Equals == std::string::npos)
                    ::unsetenv(Change.c_str());
                else
                    ::setenv(Change.substr(0, Equals).c_str(), Change.c_str() + Equals + 1, 1);
            }
            const int Error = ::open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(Error, STDERR_FILENO);
            ::execl(Exe.c_str(), Exe.c_str(), nullptr);
            // A program that could not be executed ends with 127, as in a shell, which no test
            // here expects as a status.
            _exit(127);
        }
    }
    // Kills a child the test left running, also when an ASSERT returned early. After a successful
    // Wait Pid is -1 and nothing is signalled, since the system may have given the old number to
    // another process.
    ~TChild() {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it still runs after TimeoutMs.
    int Wait(int TimeoutMs) {
        // Looks every 20 ms without blocking. After a time-out the child is still running and Pid
        // still valid, so Wait can be called again.
        for (int Waited = 0; Waited <= TimeoutMs; Waited += 20) {
            int Status = 0;
            if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
                Pid = -1;
                // Death by a signal is reported as the shell does it, 128 plus its number: SIGTERM
                // (15) gives 143, which cannot pass for an orderly 0.
                return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Public because the tests send signals to it and look for it in messages. It must be read
    // before Wait succeeds, which resets it to -1.
    pid_t Pid = -1;
};

// The systemd side of sd_notify: a datagram socket the service reports to.
class TNotifySocket {
public:
    // Binding creates the socket's file, so this object has to exist before the service that
    // reports to it is started.
    explicit TNotifySocket(const std::string& APath) : Path(APath) {
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        // copy writes no terminating zero; the zero-initialised Address supplies it, and the limit
        // leaves the last byte untouched.
        APath.copy(Address.sun_path, sizeof Address.sun_path - 1);
        ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    }
    ~TNotifySocket() { ::close(Fd); }
    // The next message, or "" after the time-out.
    std::string Next(int TimeoutMs) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0)
            return "";
        char Buffer[512];
        // A datagram socket keeps message boundaries, so one recv gives one whole message, and
        // messages sent before the call wait in order.
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        return N > 0 ? std::string(Buffer, static_cast<size_t>(N)) : "";
    }
    const std::string Path;

private:
    int Fd;
};

} // namespace

TEST(Service, StartsReportsReadyServesACardAndStopsInOrder) {
    TProgramDir Program;
    Program.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Program.Setup("admin\n"), 0);
    TNotifySocket Systemd(Program.WorkingDir.File("notify"));
    TChild Service(Program.File("velahostra-service"),
                   {"NOTIFY_SOCKET=" + Systemd.Path, "QT_QPA_PLATFORM", "DISPLAY"},
                   Program.WorkingDir.File("stderr"));
    // The client below connects without any other wait, so READY=1 must not be sent before the
    // port is listening.
    EXPECT_EQ(Systemd.Next(20000), "READY=1");
    TTestClient Client(Program.Port);
    Client.Send(Issue);
    const auto Answer = Client.Receive();
    ASSERT_TRUE(Answer);
    EXPECT_NE(Answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *Answer;
    ::kill(Service.Pid, SIGTERM);
    // Status 0 shows that the service handled SIGTERM itself; the journal and log are read only
    // after this, when nothing is being written any more.
    EXPECT_EQ(Service.Wait(30000), 0);
    // The message was queued while the service was stopping and outlives its sender, so a short
    // time-out is enough.
    EXPECT_EQ(Systemd.Next(1000), "STOPPING=1");
    EXPECT_EQ(Program.Journal().back(), "LV3_FreeSystem");
    const auto Log = Program.Log();
    EXPECT_NE(std::find(Log.begin(), Log.end(), "门锁接口监听服务器已经启动..."), Log.end());
    EXPECT_EQ(Log.back(), "接口监听服务器已经停止。");
    // Comparing the whole result also proves that there is exactly one record.
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"), "select CardNo from T_IssueCardRecord"),
              (TRows{{"169552957"}}));
}

TEST(Service, OneInstancePerStateDirectoryForBothPrograms) {
    TProgramDir Program;
    Program.WriteOptions();
    TNotifySocket Systemd(Program.WorkingDir.File("notify"));
    TChild First(Program.File("velahostra-service"), {"NOTIFY_SOCKET=" + Systemd.Path},
                 Program.WorkingDir.File("first"));
    // The first instance must be fully up before the second starts, otherwise either of them could
    // win the directory.
    ASSERT_EQ(Systemd.Next(20000), "READY=1");
    // Taken once the first instance is ready and compared at the end: the two refused programs
    // must not have added a line.
    const auto LogBefore = Program.Log();

    TChild Second(Program.File("velahostra-service"), {}, Program.WorkingDir.File("second"));
    EXPECT_EQ(Second.Wait(10000), 1);
    EXPECT_NE(ReadBytes(Program.WorkingDir.File("second"))
                  .find("another instance (process " + std::to_string(First.Pid) + ")"),
              std::string::npos)
        << ReadBytes(Program.WorkingDir.File("second"));

    // The window program says so in a box (and on standard error) and touches nothing.
    TChild Window(Program.File("velahostra-interface"), {"QT_QPA_PLATFORM=offscreen"},
                  Program.WorkingDir.File("window"));
    // The window program's box waits for an answer nobody gives, so its exit cannot be awaited.
    // Its error file is polled for up to about 5 s instead, and TChild's destructor ends the
    // program.
    for (int I = 0; I < 250 && ReadBytes(Program.WorkingDir.File("window")).find("another") ==
                                   std::string::npos;
         ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string SaidByWindow = ReadBytes(Program.WorkingDir.File("window"));
    EXPECT_NE(SaidByWindow.find("another instance"), std::string::npos);
    // In the clerk's words: what holds it, that the PMS is served, and how IT stops it.
    EXPECT_NE(SaidByWindow.find("门锁接口后台服务 velahostra-interface（进程 " +
                                std::to_string(First.Pid) + "）正在运行，PMS 已经由它服务"),
              std::string::npos)
        << SaidByWindow;
    EXPECT_NE(SaidByWindow.find("systemctl stop velahostra-interface"), std::string::npos);
    EXPECT_EQ(Program.Log(), LogBefore);
    ::kill(First.Pid, SIGTERM);
    // The refused starts must not have disturbed the first instance: it still stops in order.
    EXPECT_EQ(First.Wait(30000), 0);
}

TEST(Service, TheWindowProgramWithoutADisplaySaysSoAndEnds) {
    TProgramDir Program;
    Program.WriteOptions();
    // All three variables are unset, so that neither a display of the desktop running the tests
    // nor a chosen Qt platform lets the program open its window.
    TChild Window(Program.File("velahostra-interface"),
                  {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"},
                  Program.WorkingDir.File("err"));
    EXPECT_EQ(Window.Wait(10000), 1);
    const std::string Said = ReadBytes(Program.WorkingDir.File("err"));
    EXPECT_NE(Said.find("cannot open the display"), std::string::npos) << Said;
    EXPECT_NE(Said.find("use velahostra-service"), std::string::npos) << Said;
    const auto Log = Program.Log();
    // A single line means that the failure is logged and that nothing else was logged before or
    // after it.
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_NE(Log[0].find("cannot open the display"), std::string::npos);
}

TEST(Service, AnArgumentGetsTheUsageAndStartsNothing) {
    TProgramDir Program;
    Program.WriteOptions();
    // Asking for help is a success (0), an unknown argument a usage error (2). The shell splits
    // "--port 1" into two arguments.
    for (const auto& [Argument, Status] :
         std::vector<std::pair<std::string, int>>{{"--help", 0}, {"--port 1", 2}}) {
        // Both output streams are merged, so the usage is found whichever of them it is printed
        // to.
        FILE* Pipe =
            ::popen((Program.File("velahostra-service") + " " + Argument + " 2>&1").c_str(), "r");
        std::string Said;
        char Buffer[256];
        while (std::fgets(Buffer, sizeof Buffer, Pipe))
            Said += Buffer;
        // pclose waits for the program to end and returns its wait status, from which the exit
        // code has to be extracted.
        EXPECT_EQ(WEXITSTATUS(::pclose(Pipe)), Status) << Argument;
        EXPECT_NE(Said.find("usage: velahostra-service"), std::string::npos) << Said;
    }
    EXPECT_TRUE(Program.Log().empty()); // it never started
    // No lock file either: arguments are dealt with before the state directory is claimed.
    EXPECT_FALSE(std::filesystem::exists(Program.File("velahostra.lock")));
}

// With systemd's watchdog on, the service says it is alive while its port has a thread accepting.
TEST(Service, TellsTheWatchdogItIsAliveWhileItsPortAccepts) {
    TProgramDir Program;
    Program.WriteOptions();
    TNotifySocket Systemd(Program.WorkingDir.File("notify"));
    // WATCHDOG_USEC is in microseconds, so the interval is 0.3 s.
    TChild Service(Program.File("velahostra-service"),
                   {"NOTIFY_SOCKET=" + Systemd.Path, "WATCHDOG_USEC=300000"},
                   Program.WorkingDir.File("stderr"));
    ASSERT_EQ(Systemd.Next(20000), "READY=1");
    int Alive = 0;
    // Each comparison adds 1 or 0, so a time-out or any other message leaves the sum below 4. The
    // 2 s allowed per message are ample against the 0.3 s interval, which keeps a slow machine
    // from failing the test.
    for (int I = 0; I < 4; ++I)
        Alive += Systemd.Next(2000) == "WATCHDOG=1";
    EXPECT_EQ(Alive, 4);
    ::kill(Service.Pid, SIGTERM);
    EXPECT_EQ(Service.Wait(30000), 0);
}

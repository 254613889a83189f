/*
 * Builds a throwaway program directory, runs the real executable from it in a forked child and
 * watches it from outside, through its port, its files and /proc. The constructor settles the port
 * and copies the binaries, WriteOptions hands that port to the program, and Start must come before
 * the waits. Pid ties the process methods together: Start sets it and Stop reaps the child and
 * resets it, so one directory can be started again. The free functions play the clients, the shell
 * and the PMS side around it.
 */
#include "ProgramSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TProgramDir::TProgramDir(bool WithEncoder) : TProgramDir(std::string(), WithEncoder) {}

// Dir is declared before Home, so it already exists when Home falls back to its path.
TProgramDir::TProgramDir(const std::string& Where, bool WithEncoder)
    : Home(Where.empty() ? Dir.Path() : fs::path(Where)), Port(FreePort()) {
    for (const char* Name :
         {"velahostra-interface", "velahostra-service", "velahostra-setup", "velahostra-pms"})
        fs::copy_file(fs::path(VELAHOSTRA_BIN_DIR) / Name, Home / Name);
    if (WithEncoder)
        fs::copy_file(fs::path(VELAHOSTRA_BIN_DIR) / "libLevelLock.so", Home / "libLevelLock.so");
}

long TProgramDir::ResidentKiB() const {
    std::istringstream Status(ReadBytes("/proc/" + std::to_string(Pid) + "/status"));
    // "VmRSS:" is six characters long, so the number is parsed from its padding on and stops
    // before the unit. A process that has ended has no such line and gives -1.
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::stol(Line.substr(6));
    return -1;
}

void TProgramDir::Encoder(const std::string& Settings) {
    WriteBytes(File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
}

TProgramDir::~TProgramDir() {
    if (Pid > 0 && Running())
        Stop(SIGKILL, 5000);
}

void TProgramDir::WriteOptions(const std::string& DoorlockOptions, const std::string& SysOptions) {
    // SysOptions lands just before the next section header, so it must be whole lines, each with
    // its line end.
    WriteBytes(File("Option.ini"),
               "[SysOption]\r\nPassword=admin\r\nDoorlockPortNo=" + std::to_string(Port) + "\r\n" +
                   SysOptions + "[DoorlockOption]\r\n" + DoorlockOptions);
}

int TProgramDir::Setup(const std::string& Input, const std::vector<std::string>& Extra) {
    // Extra goes to the shell unquoted: an argument with spaces must bring its own quotes.
    std::string Command = "'" + File("velahostra-setup") + "' '" + Home.string() + "'";
    for (const auto& Arg : Extra)
        Command += " " + Arg;
    FILE* Pipe = ::popen((Command + " >/dev/null 2>&1").c_str(), "w");
    // Input becomes the tool's standard input; pclose then ends it, so an empty Input reads as end
    // of file at once.
    std::fputs(Input.c_str(), Pipe);
    return WEXITSTATUS(::pclose(Pipe));
}

void TProgramDir::Start(bool Offscreen) {
    const std::string Exe = File(Executable);
    // Another program of the build (velahostra-link) is copied when first run: the small disks
    // of the disk tests hold the usual ones alone.
    if (!fs::exists(Exe))
        fs::copy_file(fs::path(VELAHOSTRA_BIN_DIR) / Executable, Exe);
    const std::string Cwd = WorkingDir.Path().string();
    Pid = ::fork();
    if (Pid == 0) {
        // The groups change first, because after setuid an ordinary user may no longer change
        // them. The exit codes 125, 126 and 127 tell which step before the program failed.
        if (User != 0 &&
            (::setgroups(1, &Group) != 0 || ::setgid(Group) != 0 || ::setuid(User) != 0))
            _exit(125);
        if (::chdir(Cwd.c_str()) != 0)
            _exit(126);
        if (Offscreen)
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        else
            ::unsetenv("QT_QPA_PLATFORM");
        const int Null = ::open("/dev/null", O_WRONLY);
        ::dup2(Null, STDERR_FILENO);
        std::vector<char*> Argv{const_cast<char*>(Exe.c_str())};
        for (const auto& Argument : Arguments)
            Argv.push_back(const_cast<char*>(Argument.c_str()));
        Argv.push_back(nullptr);
        ::execv(Exe.c_str(), Argv.data());
        // Reached only when execv fails. _exit keeps the child from running the test process's
        // exit handlers and flushing its copied buffers.
        _exit(127);
    }
}

bool TProgramDir::WaitListening(int TimeoutMs) {
    return WaitPort(Port, TimeoutMs);
}

bool TProgramDir::WaitPort(int Other, int TimeoutMs) {
    // Only the sleeps are counted: 20000 ms means 1000 tries. Each try takes a new socket, since
    // one whose connect failed cannot be relied on for another.
    for (int Waited = 0; Waited < TimeoutMs; Waited += 20) {
        const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(Other));
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool Connected =
            ::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
        ::close(Fd);
        if (Connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// waitpid gives 0 while the child runs. A child that has ended is reaped here, and its exit status
// goes with it.
bool TProgramDir::Running() {
    return Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0;
}

int TProgramDir::Stop(int Signal, int TimeoutMs) {
    if (Signal != 0)
        ::kill(Pid, Signal);
    for (int Waited = 0; Waited < TimeoutMs; Waited += 20) {
        int Status = 0;
        if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
            // The number may now be reused by another process, so it is forgotten before the
            // destructor could signal it.
            Pid = -1;
            // As in a shell, death by a signal is 128 plus its number: SIGKILL gives 137.
            return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
    Pid = -1;
    return -1;
}

std::vector<std::string> TProgramDir::Journal() const {
    return ReadLines(File("LevelLockSim.journal"));
}

std::vector<std::string> TProgramDir::Log() const {
    for (const auto& Entry : fs::directory_iterator(Home))
        if (Entry.path().extension() == ".LOG")
            return LogEntries(Entry.path().string());
    // No log file yet is an empty list, so a test can poll the size while the program starts.
    return {};
}

std::string IssueRequest(const std::string& Room, bool Copy) {
    return "<DoorRequest type=\"IssueCard\"><Head/><RegisterId>R1</RegisterId><B>00</B><F>01</F>"
           "<R>" +
           Room +
           "</R><Guest>张三</Guest><D>2024-03-01</D><T>14:00:00</T>"
           "<D>2099-03-03</D><T>12:00:00</T><Copy>" +
           (Copy ? "1" : "0") + "</Copy></DoorRequest>" + std::string(1, '\0');
}

namespace {

// The value of "Name=value" in a journal line.
std::string JournalField(const std::string& Line, const std::string& Name) {
    // The leading space keeps a name from matching the end of a longer one. For "room" the value
    // starts six characters on, past the space, the name and the equals sign.
    const size_t At = Line.find(" " + Name + "=");
    if (At == std::string::npos)
        return "";
    const size_t Start = At + Name.size() + 2;
    // For the last field find gives npos, and the huge count that results takes the rest of the
    // line.
    return Line.substr(Start, Line.find(' ', Start) - Start);
}

} // namespace

std::vector<TCard> Cards(const TProgramDir& Program) {
    std::vector<TCard> Out;
    for (const auto& Line : Program.Journal())
        if (Line.rfind("LV3_IssueGuestCard", 0) == 0 && Line.find("-> 0") != std::string::npos)
            Out.push_back({JournalField(Line, "room"), JournalField(Line, "start"),
                           JournalField(Line, "options") == "0100040000001000"});
    return Out;
}

TCommandRun RunCommand(const std::string& Command) {
    TCommandRun Run;
    FILE* Pipe = ::popen(Command.c_str(), "r");
    if (!Pipe)
        return Run;
    char Buffer[4096];
    for (size_t N; (N = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0;)
        Run.Output.append(Buffer, N);
    Run.Exit = WEXITSTATUS(::pclose(Pipe));
    return Run;
}

bool StartKeyLinkSession(TTestClient& Link) {
    Link.Send("\x02LS|DA240301|TI090000|\x03");
    // Frames before the LA are read and dropped, eight in all at most, each with its own 20
    // seconds.
    for (int I = 0; I < 8; ++I) {
        const auto Frame = Link.ReceiveThrough('\x03', 20000);
        if (!Frame)
            return false;
        if (Frame->rfind("\x02LA|", 0) == 0) {
            Link.Send("\x02LA|DA240301|TI090001|\x03"); // the link is alive
            return true;
        }
    }
    return false;
}

bool Listening(int Port) {
    std::ifstream Table("/proc/net/tcp");
    char Wanted[16];
    // The table holds ports as four upper-case hex digits: 5010 is looked for as ":1392".
    std::snprintf(Wanted, sizeof Wanted, ":%04X", Port);
    for (std::string Line; std::getline(Table, Line);) {
        std::istringstream Fields(Line);
        std::string Slot, Local, Remote, State;
        Fields >> Slot >> Local >> Remote >> State;
        if (State == "0A" && Local.size() > 5 && Local.substr(Local.size() - 5) == Wanted)
            return true;
    }
    return false;
}

// The lambda copies its arguments because the thread outlives this call. The future comes from
// std::async, so destroying the object waits for the tool to end.
TPmsSideTool::TPmsSideTool(int Port, const std::string& Arguments)
    : Run(std::async(std::launch::async, [Port, Arguments] {
          return RunCommand(std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-pms' --port " +
                            std::to_string(Port) + " --timeout 40 pms-side " + Arguments + " 2>&1");
      })) {
    // Up to five seconds for the tool to listen. Looking in the table instead of connecting keeps
    // the tool from taking this check for its client.
    for (int I = 0; I < 200 && !Listening(Port); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// What an HTTP GET of Path on 127.0.0.1:Port gets, headers and all, from the address From ("" when
// the connection was closed without an answer). Extra goes after the request line.
std::string HttpGet(int Port, const std::string& Path, const char* From, const std::string& Extra) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Local{};
    // The port stays 0, so bind fixes only the source address and the kernel picks the port.
    Local.sin_family = AF_INET;
    ::inet_pton(AF_INET, From, &Local.sin_addr);
    sockaddr_in Server{};
    Server.sin_family = AF_INET;
    Server.sin_port = htons(static_cast<uint16_t>(Port));
    Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string Answer;
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) == 0 &&
        ::connect(Fd, reinterpret_cast<sockaddr*>(&Server), sizeof Server) == 0) {
        const std::string Request = "GET " + Path + " HTTP/1.0\r\n" + Extra + "\r\n";
        // Without MSG_NOSIGNAL, a server that had already closed could end the whole test run with
        // SIGPIPE.
        [[maybe_unused]] const auto Sent = ::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
        char Buffer[65536];
        for (;;) {
            pollfd Wait{Fd, POLLIN, 0};
            // The answer ends when the server closes. Ten quiet seconds end it too, with whatever
            // has arrived so far.
            if (::poll(&Wait, 1, 10000) <= 0)
                break;
            const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (N <= 0)
                break;
            Answer.append(Buffer, static_cast<size_t>(N));
        }
    }
    ::close(Fd);
    return Answer;
}

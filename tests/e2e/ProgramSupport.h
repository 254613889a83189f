#pragma once

#include "../unit/TestSupport.h"

#include <future>
#include <string>
#include <sys/types.h>
#include <vector>

// A program directory made from build/bin in a temporary folder, and the real executable run in it
// from another working directory under the offscreen platform.
class TProgramDir {
public:
    // Copies the executable, the tools and (unless told not to) the encoder simulator; another
    // program of the build is copied when Start first runs it.
    explicit TProgramDir(bool WithEncoder = true);
    // The same in Where, an existing folder (a mount point for the disk tests).
    TProgramDir(const std::string& Where, bool WithEncoder);
    ~TProgramDir();

    TTempDir Dir;
    TTempDir WorkingDir;
    // Where the program's files are: Dir, unless the test gave a folder of its own.
    std::filesystem::path Home;
    std::string File(const std::string& Name) const { return (Home / Name).string(); }
    int Port = 0;

    // Writes Option.ini with the port, the switches given and a known administrator password;
    // only this machine may connect unless SysOptions says otherwise.
    void WriteOptions(const std::string& DoorlockOptions = "",
                      const std::string& SysOptions = "AllowedHosts=127.0.0.1\r\n");
    // velahostra-setup DIR with the password on standard input; its exit code.
    int Setup(const std::string& Input, const std::vector<std::string>& Extra = {});

    // Which program Start runs, and as whom (0: this test's own user).
    std::string Executable = "velahostra-interface";
    std::vector<std::string> Arguments;
    uid_t User = 0;
    gid_t Group = 0;

    // Offscreen unless told to use the display in DISPLAY.
    void Start(bool Offscreen = true);
    // Waits until the port accepts connections; false after the time-out.
    bool WaitListening(int TimeoutMs = 20000);
    // The same for another port of the program's (the key link's, which opens after).
    bool WaitPort(int Other, int TimeoutMs = 20000);
    // SIGTERM, then the exit code (-1 when it had to be killed).
    int Stop(int Signal = 15, int TimeoutMs = 30000);
    bool Running();

    pid_t ProcessId() const { return Pid; }
    // The program's resident memory in KiB, from /proc.
    long ResidentKiB() const;
    // Writes LevelLockSim.ini.
    void Encoder(const std::string& Settings);

    std::vector<std::string> Journal() const;
    // The one log file's entries.
    std::vector<std::string> Log() const;

private:
    pid_t Pid = -1;
};

// A card the encoder wrote, from the simulator's journal: its lock room (as the library got it,
// "01010c05"), its start and whether it is a copy.
struct TCard {
    std::string Room, Start;
    bool Copy;
};
std::vector<TCard> Cards(const TProgramDir& Program);

// A shell command's standard output (standard error too where the command says 2>&1) and exit
// status.
struct TCommandRun {
    int Exit = -1;
    std::string Output;
};
TCommandRun RunCommand(const std::string& Command);

// An IssueCard request for room 00/01/Room, checked in 2024-03-01 14:00 and out in 2099, with its
// NUL.
std::string IssueRequest(const std::string& Room, bool Copy);

// Starts a key link on Link as a PMS does (LS) and reads the program's answers through its LA;
// false when they did not come.
bool StartKeyLinkSession(TTestClient& Link);

// Whether something listens on 127.0.0.1:Port (/proc/net/tcp: state 0A), without connecting.
bool Listening(int Port);

// velahostra-pms pms-side with Arguments on Port, run on a thread of its own while the test goes
// on; Wait() gives its exit status and output.
class TPmsSideTool {
public:
    TPmsSideTool(int Port, const std::string& Arguments);
    TCommandRun Wait() { return Run.get(); }

private:
    std::future<TCommandRun> Run;
};

// What an HTTP GET of Path on 127.0.0.1:Port gets, headers and all, from the address From ("" when
// the connection was closed without an answer). Extra goes after the request line.
std::string HttpGet(int Port, const std::string& Path, const char* From = "127.0.0.1",
                    const std::string& Extra = "");

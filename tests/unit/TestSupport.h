#pragma once

#include "platform/DateTime.h"
#include "platform/TcpServer.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A fresh directory removed at the end of the test.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return Dir; }
    // Path with a trailing '/', as the program directory is given.
    std::string Prefix() const { return Dir.string() + "/"; }
    std::string File(const std::string& Name) const { return (Dir / Name).string(); }

private:
    std::filesystem::path Dir;
};

std::string ReadBytes(const std::string& Path);
// The file's lines without their endings; none when it is missing.
std::vector<std::string> ReadLines(const std::string& Path);
void WriteBytes(const std::string& Path, const std::string& Bytes);

// Sets the program's clock for the test's lifetime.
class TFixedClock {
public:
    explicit TFixedClock(TDateTime Value);
    ~TFixedClock();
    void Set(TDateTime Value) { Current = Value; }

private:
    TDateTime Current;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A PMS side of a connection, for tests of the server: to 127.0.0.1 unless To names another
// address; From binds the client to a local address (127.0.0.2 plays another host).
class TTestClient {
public:
    explicit TTestClient(int Port, const std::string& From = {},
                         const std::string& To = "127.0.0.1");
    ~TTestClient();
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    void Send(std::string_view Bytes);
    // The next response without its NUL; nullopt when the server closed the connection first.
    // Fails the test after the time-out.
    std::optional<std::string> Receive(int TimeoutMs = 10000);
    // The bytes up to and including the next End (a key link's ETX); as Receive otherwise.
    std::optional<std::string> ReceiveThrough(char End, int TimeoutMs = 10000);
    // True when the server closes the connection within the time-out, with nothing more sent.
    bool WaitForClose(int TimeoutMs = 10000);
    // Closes with a reset instead of an orderly close.
    void Reset();

private:
    int Fd;
    std::string Pending;
};

// Empties the log between a test's steps. The program keeps its log open and finds a deleted one
// only within a second, so a test that starts over truncates rather than deletes.
void ForgetLog(const std::string& Path);

// The log file's entries as UTF-8, each without its time stamp; an entry's further lines stay
// joined to it with their line breaks, without the tab that starts each in the file.
std::vector<std::string> LogEntries(const std::string& Path);

// Every row of a query on an SQLite file, each value as text ("NULL" for NULL).
using TRows = std::vector<std::vector<std::string>>;
TRows QueryRows(const std::string& DatabasePath, const std::string& Sql);

// The PMS end of a request, kept in memory; Fail makes every write throw as a closed socket does.
class TRecordingConnection : public TConnection {
public:
    std::string Written;
    bool Fail = false;
    void Write(std::string_view Bytes) override {
        if (Fail)
            throw ESocketError("Socket Error # 32 Broken pipe");
        Written += Bytes;
    }
};

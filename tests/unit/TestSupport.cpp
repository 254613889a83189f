/*
 * Gives tests their surroundings: scratch directories and files, a fixed clock, a raw TCP client,
 * and readers for the log and for SQLite files. The client gathers received bytes in Pending and
 * cuts responses off its front, so several answers may arrive in one read. LogEntries takes the
 * file through ReadBytes, converts it to UTF-8 and splits it at the time stamps. Trouble in
 * setting up a directory or connection throws, while a late response or a failed query is reported
 * as a test failure and returns what there is.
 */
#include "TestSupport.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

TTempDir::TTempDir() {
    std::string Template = (std::filesystem::temp_directory_path() / "velahostra-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    if (!mkdtemp(Template.data()))
        throw std::runtime_error("cannot create a temporary directory");
    Dir = Template;
}

TTempDir::~TTempDir() {
    std::error_code Ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(Dir, Ignored);
}

// A missing file reads as an empty string, the same as an empty one.
std::string ReadBytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Buffer;
    Buffer << In.rdbuf();
    return Buffer.str();
}

// Cuts at LF alone: a CR before it stays in the line, and "a\nb\n" gives two lines, not three.
std::vector<std::string> ReadLines(const std::string& Path) {
    std::vector<std::string> Lines;
    std::istringstream In(ReadBytes(Path));
    for (std::string Line; std::getline(In, Line);)
        Lines.push_back(Line);
    return Lines;
}

void WriteBytes(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out << Bytes;
}

TFixedClock::TFixedClock(TDateTime Value) : Current(Value) {
    // The lambda reads Current through this on each call, so Set takes effect at once. The object
    // must stay in place while the clock is set.
    DateTime::SetClock([this] { return Current; });
}

TFixedClock::~TFixedClock() {
    // Takes the lambda away before its this dangles.
    DateTime::SetClock({});
}

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An IPv4 or IPv6 socket address for Text and Port.
sockaddr_storage SocketAddress(const std::string& Text, int Port, socklen_t& Length) {
    sockaddr_storage Storage{};
    // A colon occurs in IPv6 text only, so it decides the family. Length is set to the size of the
    // chosen structure, which is what bind and connect need rather than that of the whole storage.
    if (Text.find(':') != std::string::npos) {
        auto* In6 = reinterpret_cast<sockaddr_in6*>(&Storage);
        In6->sin6_family = AF_INET6;
        In6->sin6_port = htons(static_cast<uint16_t>(Port));
        ::inet_pton(AF_INET6, Text.c_str(), &In6->sin6_addr);
        Length = sizeof *In6;
    } else {
        auto* In4 = reinterpret_cast<sockaddr_in*>(&Storage);
        In4->sin_family = AF_INET;
        In4->sin_port = htons(static_cast<uint16_t>(Port));
        ::inet_pton(AF_INET, Text.c_str(), &In4->sin_addr);
        Length = sizeof *In4;
    }
    return Storage;
}

} // namespace

// Binding to port 0 lets the system choose, getsockname tells which port it was, and the close
// gives it up again. Nothing reserves it afterwards, so another process may take it first.
int FreePort() {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    socklen_t Length = sizeof Address;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    ::close(Fd);
    return ntohs(Address.sin_port);
}

TTestClient::TTestClient(int Port, const std::string& From, const std::string& To) {
    socklen_t Length = 0;
    const sockaddr_storage Server = SocketAddress(To, Port, Length);
    Fd = ::socket(Server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!From.empty()) {
        socklen_t FromLength = 0;
        // Port 0 leaves the local port to the system; only the address is fixed.
        const sockaddr_storage Local = SocketAddress(From, 0, FromLength);
        if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Local), FromLength) != 0)
            throw std::runtime_error("cannot bind a client to " + From);
    }
    // A reset during connect is a server that closed at once: the client sees a closed connection.
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Server), Length) != 0 &&
        errno != ECONNRESET)
        throw std::runtime_error("cannot connect to " + To + ":" + std::to_string(Port) + ": " +
                                 std::strerror(errno));
}

TTestClient::~TTestClient() {
    // Reset has already closed the socket and left -1.
    if (Fd >= 0)
        ::close(Fd);
}

void TTestClient::Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test program.
        const ssize_t N = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (N <= 0)
            return; // the server may have closed; the test looks at what comes back
        Bytes.remove_prefix(static_cast<size_t>(N));
    }
}

std::optional<std::string> TTestClient::Receive(int TimeoutMs) {
    auto Response = ReceiveThrough('\0', TimeoutMs);
    if (Response)
        Response->pop_back();
    return Response;
}

std::optional<std::string> TTestClient::ReceiveThrough(char End, int TimeoutMs) {
    for (;;) {
        // Look in Pending before polling: if "a\0b\0" came in one read, the first call returns
        // "a\0" and the second must find "b\0" here, as no more data may come.
        if (size_t At = Pending.find(End); At != std::string::npos) {
            std::string Response = Pending.substr(0, At + 1);
            Pending.erase(0, At + 1);
            return Response;
        }
        pollfd P{Fd, POLLIN, 0};
        // The time-out applies to each wait, so every piece that arrives starts it anew.
        if (::poll(&P, 1, TimeoutMs) <= 0) {
            ADD_FAILURE() << "no response within " << TimeoutMs << " ms";
            return std::nullopt;
        }
        char Buffer[65536];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        // A close or a reset is no test failure in itself; the caller judges the nullopt.
        if (N <= 0)
            return std::nullopt;
        Pending.append(Buffer, static_cast<size_t>(N));
    }
}

bool TTestClient::WaitForClose(int TimeoutMs) {
    pollfd P{Fd, POLLIN, 0};
    if (::poll(&P, 1, TimeoutMs) <= 0)
        return false;
    char Buffer[1];
    // A reset counts as a close too. An unread response in Pending makes the result false, and a
    // byte read here is lost to later calls.
    return ::recv(Fd, Buffer, 1, 0) <= 0 && Pending.empty();
}

void TTestClient::Reset() {
    // Lingering for zero seconds makes close send a reset and drop unsent data.
    const linger Linger{1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger);
    ::close(Fd);
    Fd = -1;
}

#include "platform/AnsiText.h"

#include <regex>

std::vector<std::string> LogEntries(const std::string& Path) {
    const std::string Text = AnsiText::AnsiToUtf8(ReadBytes(Path));
    // A stamp counts only at the start of the text or after CR LF. Continuation lines begin with a
    // tab, so a date inside a message doesn't split it.
    static const std::regex Stamp(R"((^|\r\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> Entries;
    // Starts includes the CR LF before a stamp, so it also marks where the previous message ends.
    // A stamp has 20 characters; for messages "ab" and "cd" Starts is 0 and 22, BodyStarts is 20
    // and 44, and the last End is 48 - 2 = 46.
    std::vector<size_t> Starts, BodyStarts;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Stamp);
         It != std::sregex_iterator(); ++It) {
        Starts.push_back(static_cast<size_t>(It->position()));
        BodyStarts.push_back(static_cast<size_t>(It->position() + It->length()));
    }
    for (size_t I = 0; I < Starts.size(); ++I) {
        const size_t End = I + 1 < Starts.size() ? Starts[I + 1] : Text.size() - 2; // final CR LF
        // The message as written: without the tab that marks each continuation line.
        static const std::regex Continuation("(\r\n|\n|\r)\t");
        Entries.push_back(std::regex_replace(Text.substr(BodyStarts[I], End - BodyStarts[I]),
                                             Continuation, "$1"));
    }
    return Entries;
}

#include <sqlite3.h>

TRows QueryRows(const std::string& DatabasePath, const std::string& Sql) {
    sqlite3* Db = nullptr;
    TRows Rows;
    // Read-only, so a wrong path fails instead of creating an empty database.
    if (sqlite3_open_v2(DatabasePath.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << DatabasePath;
        // A failed open can still leave a handle that has to be closed.
        sqlite3_close(Db);
        return Rows;
    }
    sqlite3_stmt* Stmt = nullptr;
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &Stmt, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sqlite3_errmsg(Db);
    // Stmt is null when the SQL did not compile; the loop is then skipped and the result is empty.
    while (Stmt && sqlite3_step(Stmt) == SQLITE_ROW) {
        std::vector<std::string> Row;
        for (int I = 0; I < sqlite3_column_count(Stmt); ++I) {
            const auto* Text = sqlite3_column_text(Stmt, I);
            Row.push_back(Text ? reinterpret_cast<const char*>(Text) : "NULL");
        }
        Rows.push_back(std::move(Row));
    }
    sqlite3_finalize(Stmt);
    sqlite3_close(Db);
    return Rows;
}

void ForgetLog(const std::string& Path) {
    std::error_code Error;
    // resize_file throws on a missing file, and a test may get here before anything was logged.
    if (std::filesystem::exists(Path, Error))
        std::filesystem::resize_file(Path, 0);
}

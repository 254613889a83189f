#pragma once

#include "store/RecordStore.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct pg_conn;
struct pg_result;

// Why a call to the shared ledger failed, in the terms a hotel's IT acts on.
enum class TLedgerFault {
    Unreachable,  // no server answered the connection
    TimedOut,     // a server took the connection or a statement and did not answer in time
    LoginRefused, // the server refused the role or its password
    NoPassword,   // the server asks for a password and none was found for the role
    NoRights,     // the role may not read or write a table
    NoSchema,     // a table or column is missing: setup has not run (or an older one did)
    Lost,         // the connection broke while a statement ran: its outcome is unknown
    Refused,      // the server refused the statement for another reason
    Stopped,      // the program is shutting down
    Setting,      // RoomStore cannot be read
};

// A ledger failure: the fault, the server it concerns and the database's own words. what() is
// the log line and what the window shows: "共享房间记录服务器 db1:5432 无法连接：<libpq's words>".
class ELedgerError : public EDatabaseError {
public:
    ELedgerError(TLedgerFault Fault, std::string Server, std::string Detail,
                 std::string State = "");
    TLedgerFault Fault;
    std::string Server; // host:port, or empty
    std::string Detail; // the database's words
    std::string State;  // the statement's SQLSTATE; empty for a connection's fault or our own
    // The server refused the statement for good (bad data, a broken constraint, one of the
    // ledger's rules): sending it again cannot help, unlike a lost connection or a missing right.
    bool ForGood() const;
    // The fault in a few words, without server or detail ("无法连接", "无应答", …).
    static const char* Words(TLedgerFault Fault);
    // The fault and the server without the database's words: "共享房间记录服务器 db1:5432
    // 无法连接".
    std::string Headline() const { return Compose(Fault, Server, ""); }
    // The fault as a short code for programs: "unreachable", "timeout", "login-refused", …
    static const char* Code(TLedgerFault Fault);

private:
    // For people: "共享房间记录服务器 db1:5432 无法连接：connection refused".
    static std::string Compose(TLedgerFault Fault, const std::string& Server,
                               const std::string& Detail);
};

using TLedgerClock = std::chrono::steady_clock;
using TLedgerValue = std::optional<std::string>; // NULL as nullopt
using TLedgerRows = std::vector<std::vector<TLedgerValue>>;

// One connection to the ledger over libpq's non-blocking calls, so that every wait — connect,
// login, statement, result — ends at the caller's deadline or when AbortFd becomes readable
// (shutdown). The program's one client of the ledger (requests, the records window, setup's
// provisioning); PgConnInfo reads connection strings with libpq too. Not for two threads at once.
class TLedgerConnection {
public:
    // Connects to the servers of ConnInfo in turn (each gets up to ConnectSeconds) until one
    // accepts, before Deadline. Throws ELedgerError.
    TLedgerConnection(const std::string& ConnInfo, TLedgerClock::time_point Deadline, int AbortFd);
    ~TLedgerConnection();
    TLedgerConnection(const TLedgerConnection&) = delete;
    TLedgerConnection& operator=(const TLedgerConnection&) = delete;

    // False when the server has closed the connection or said something unasked (a server going
    // down says why before it closes): such a connection is dropped, never used.
    bool Alive();

    struct TResult {
        TLedgerRows Rows;
        long Affected = 0;
    };
    // Runs Sql with Params ($1, $2, … as text; nullopt is NULL), prepared once per connection
    // under Name; an empty Name plans it anew for these values every time. A failure throws
    // ELedgerError; after a time-out or a lost connection the connection is closed (Broken() is
    // true).
    TResult Exec(const std::string& Name, const std::string& Sql,
                 const std::vector<TLedgerValue>& Params, TLedgerClock::time_point Deadline);

    // Runs Sql as it stands, one statement or several, without parameters (a schema, a
    // transaction's begin and commit). Throws as Exec does.
    void Script(const std::string& Sql, TLedgerClock::time_point Deadline);
    // For statements that take no parameters (CREATE ROLE): a name and a value as SQL quotes them
    // for this server, and a role's password as the SCRAM verifier the server keeps, made here so
    // that the password itself never travels.
    std::string Identifier(const std::string& Name);
    std::string Literal(const std::string& Value);
    std::string Verifier(const std::string& Password, const std::string& Role);

    struct TStatement {
        std::string Name;
        const char* Sql;
        std::vector<TLedgerValue> Params;
    };
    // A statement's result, or the server's refusal of that statement.
    using TOutcome = std::variant<TResult, ELedgerError>;
    // Sends every statement at once and reads their answers: one round trip for all, each
    // statement committed on its own (the refusal of one leaves the others done). A time-out or a
    // lost connection throws as Exec does; then none is known to have run or not.
    std::vector<TOutcome> ExecTogether(const std::vector<TStatement>& Statements,
                                       TLedgerClock::time_point Deadline);

    // On a connection kept for LISTEN alone: how many notifications came since the last call,
    // without waiting; -1 when the connection is gone (it is then closed).
    int Notifications();
    // The same, waiting until one comes or Until (0: none came). Shutdown throws Stopped.
    int AwaitNotifications(TLedgerClock::time_point Until);

    bool Broken() const { return Connection == nullptr; }
    const std::string& Server() const { return ServerName; }
    // Runs Gone once this object is destroyed (a connection slot given back).
    void WhenGone(std::function<void()> Gone) { OnGone = std::move(Gone); }

private:
    std::function<void()> OnGone;
    enum class TWait { Ready, TimedOut, Aborted };
    TWait Wait(short Events, TLedgerClock::time_point Deadline);
    void ConnectTo(const std::string& ConnInfo, TLedgerClock::time_point Deadline);
    // Sends what PQsend* queued and collects the result.
    TResult Finish(TLedgerClock::time_point Deadline);
    // Waits for the socket, or closes the connection and throws at the deadline or shutdown.
    void Await(short Events, TLedgerClock::time_point Deadline);
    // Sends everything queued.
    void Flush(TLedgerClock::time_point Deadline);
    // The next result, waiting for it as long as the deadline allows; null at a command's end.
    pg_result* NextResult(TLedgerClock::time_point Deadline);
    // Adds a result's rows to Out, or notes its error (SQLSTATE, message) when it has none yet.
    static void Take(pg_result* Result, TResult& Out,
                     std::optional<std::pair<std::string, std::string>>& Error);
    // A text libpq made (freed here), or its failure thrown.
    std::string Taken(char* Made);
    [[noreturn]] void Fail(TLedgerFault Fault, const std::string& Detail,
                           const std::string& State = "");
    // Closes the connection and fails with libpq's words of why.
    [[noreturn]] void Drop(TLedgerFault Fault);
    void Close();

    pg_conn* Connection = nullptr;
    int AbortFd;
    std::string ServerName;
    std::set<std::string> Prepared;
};

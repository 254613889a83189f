#include "store/ledger/LedgerConnection.h"

#include "platform/Text.h"
#include "store/ledger/PgConnInfo.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <libpq-fe.h>
#include <poll.h>

namespace {

// Nothing the ledger returns is longer: a room time is a short text, a record's fields are what
// a request of at most 16384 bytes carried.
constexpr int MaxValueBytes = 16384;
// libpq's words go into log lines and the window: a few hundred bytes say enough.
constexpr size_t MaxDetailBytes = 300;

std::string Shortened(std::string Text) {
    for (char& C : Text)
        if (C == '\n' || C == '\r' || C == '\t')
            C = ' ';
    while (!Text.empty() && Text.back() == ' ')
        Text.pop_back();
    return Text::Clipped(Text, MaxDetailBytes);
}

// The SQLSTATE a server's refusal of a connection carries in libpq's verbose text
// ("<severity>:  28P01: <message>"), in whatever language either side speaks; empty when the
// server said nothing (no server, a broken network).
std::string ConnectState(const std::string& Message) {
    for (size_t At = Message.find(":  "); At != std::string::npos;
         At = Message.find(":  ", At + 1)) {
        const size_t Code = At + 3;
        if (Code + 6 > Message.size() || Message[Code + 5] != ':')
            continue;
        bool Valid = true;
        for (size_t I = Code; I < Code + 5; ++I)
            Valid = Valid && (std::isdigit(static_cast<unsigned char>(Message[I])) ||
                              std::isupper(static_cast<unsigned char>(Message[I])));
        if (Valid)
            return Message.substr(Code, 5);
    }
    return {};
}

// Why a connection failed, by the server's code: libpq words it in the desk's language, and
// the server in its own. Without a code no server refused: it could not be reached (our own
// deadline tells a silent one).
TLedgerFault ConnectFault(pg_conn* Connection) {
    const std::string State = ConnectState(PQerrorMessage(Connection));
    // Asked for a password, libpq had none to give: no passfile line, not a wrong password.
    if (PQconnectionNeedsPassword(Connection))
        return TLedgerFault::NoPassword;
    if (State.rfind("28", 0) == 0)
        return TLedgerFault::LoginRefused;
    if (State == "3D000")
        return TLedgerFault::NoSchema;
    return TLedgerFault::Unreachable;
}

// libpq's text of a failure without the source location a verbose message ends with.
std::string WithoutLocation(const std::string& Message) {
    std::string Out;
    size_t From = 0;
    while (From < Message.size()) {
        size_t End = Message.find('\n', From);
        if (End == std::string::npos)
            End = Message.size();
        const std::string Line = Message.substr(From, End - From);
        // "LOCATION:  auth_failed, auth.c:338": a function, then a C file and line.
        const bool Location = Line.find(".c:") != std::string::npos &&
                              Line.find(",") != std::string::npos && Line.find(":  ") < 16;
        if (!Location)
            Out += Line + "\n";
        From = End + 1;
    }
    return Out;
}

TLedgerFault StatementFault(const std::string& State) {
    if (State == "42501")
        return TLedgerFault::NoRights;
    if (State == "42P01" || State == "42703" || State == "42P10" || State == "3D000")
        return TLedgerFault::NoSchema;
    if (State == "57014")
        return TLedgerFault::TimedOut;
    if (State.rfind("28", 0) == 0)
        return TLedgerFault::LoginRefused;
    // A server going away or become a standby: another connection may reach the primary.
    if (State.rfind("08", 0) == 0 || State.rfind("57P", 0) == 0 || State == "25006")
        return TLedgerFault::Lost;
    return TLedgerFault::Refused;
}

} // namespace

ELedgerError::ELedgerError(TLedgerFault AFault, std::string AServer, std::string ADetail,
                           std::string AState)
    : EDatabaseError(Compose(AFault, AServer, Shortened(ADetail))), Fault(AFault),
      Server(std::move(AServer)), Detail(Shortened(std::move(ADetail))), State(std::move(AState)) {}

bool ELedgerError::ForGood() const {
    // Class 22 data exceptions, class 23 integrity violations, and the ledger's own rules (VH).
    return State.rfind("22", 0) == 0 || State.rfind("23", 0) == 0 || State.rfind("VH", 0) == 0;
}

const char* ELedgerError::Code(TLedgerFault Fault) {
    switch (Fault) {
    case TLedgerFault::Unreachable:
        return "unreachable";
    case TLedgerFault::TimedOut:
        return "timeout";
    case TLedgerFault::LoginRefused:
        return "login-refused";
    case TLedgerFault::NoPassword:
        return "no-password";
    case TLedgerFault::NoRights:
        return "no-rights";
    case TLedgerFault::NoSchema:
        return "no-schema";
    case TLedgerFault::Lost:
        return "connection-lost";
    case TLedgerFault::Refused:
        return "refused";
    case TLedgerFault::Stopped:
        return "stopped";
    case TLedgerFault::Setting:
        return "setting";
    }
    return "error";
}

std::string ELedgerError::Compose(TLedgerFault Fault, const std::string& Server,
                                  const std::string& Detail) {
    std::string Text = Server.empty() ? "共享房间记录库" : "共享房间记录服务器 " + Server + " ";
    Text += Words(Fault);
    if (!Detail.empty())
        Text += "：" + Detail;
    return Text;
}

const char* ELedgerError::Words(TLedgerFault Fault) {
    switch (Fault) {
    case TLedgerFault::Unreachable:
        return "无法连接";
    case TLedgerFault::TimedOut:
        return "无应答（超时）";
    case TLedgerFault::LoginRefused:
        return "拒绝登录（角色或密码不对）";
    case TLedgerFault::NoPassword:
        return "要求密码，但没有找到该角色的密码文件（~/.pgpass 或 PGPASSFILE 中没有它的一行；请用 "
               "velahostra-setup --password-file 安装）";
    case TLedgerFault::NoRights:
        return "没有表的权限";
    case TLedgerFault::NoSchema:
        return "缺少数据库、表或列（请运行 velahostra-setup --room-store）";
    case TLedgerFault::Lost:
        return "连接中断";
    case TLedgerFault::Refused:
        return "拒绝了语句";
    case TLedgerFault::Stopped:
        return "未等待（程序正在关闭）";
    case TLedgerFault::Setting:
        return "RoomStore 不是可用的连接字符串";
    }
    return "出错";
}

TLedgerConnection::TLedgerConnection(const std::string& ConnInfo, TLedgerClock::time_point Deadline,
                                     int AAbortFd)
    : AbortFd(AAbortFd) {
    std::vector<PgConnInfo::THost> Servers;
    try {
        Servers = PgConnInfo::Hosts(ConnInfo);
    } catch (const std::invalid_argument& Error) {
        throw ELedgerError(TLedgerFault::Setting, "", Error.what());
    }
    // Each server gets the whole connect time-out, as libpq gives it, so a standby listed after
    // a primary that went silent is still tried.
    const auto PerServer = std::chrono::seconds(PgConnInfo::ConnectSeconds(ConnInfo));
    std::optional<ELedgerError> Last;
    for (const auto& Server : Servers) {
        ServerName = Server.Shown;
        try {
            ConnectTo(Server.ConnInfo, std::min(Deadline, TLedgerClock::now() + PerServer));
            return;
        } catch (const ELedgerError& Error) {
            if (Error.Fault == TLedgerFault::Stopped)
                throw;
            Last = Error;
        }
        if (TLedgerClock::now() >= Deadline)
            break;
    }
    throw *Last;
}

TLedgerConnection::~TLedgerConnection() {
    Close();
    if (OnGone)
        OnGone();
}

void TLedgerConnection::Close() {
    if (Connection)
        PQfinish(Connection);
    Connection = nullptr;
    Prepared.clear();
}

void TLedgerConnection::Drop(TLedgerFault Fault) {
    const std::string Message = WithoutLocation(PQerrorMessage(Connection));
    Close();
    Fail(Fault, Message);
}

void TLedgerConnection::Fail(TLedgerFault Fault, const std::string& Detail,
                             const std::string& State) {
    throw ELedgerError(Fault, ServerName, Detail, State);
}

TLedgerConnection::TWait TLedgerConnection::Wait(short Events, TLedgerClock::time_point Deadline) {
    for (;;) {
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - TLedgerClock::now());
        if (Left.count() <= 0)
            return TWait::TimedOut;
        pollfd Fds[2] = {{PQsocket(Connection), Events, 0}, {AbortFd, POLLIN, 0}};
        const int Ready = ::poll(Fds, AbortFd >= 0 ? 2 : 1, static_cast<int>(Left.count()));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready == 0)
            continue;
        if (AbortFd >= 0 && Fds[1].revents != 0)
            return TWait::Aborted;
        return TWait::Ready; // or an error, which libpq's next call reports
    }
}

void TLedgerConnection::ConnectTo(const std::string& ConnInfo, TLedgerClock::time_point Deadline) {
    Close();
    Connection = PQconnectStart(ConnInfo.c_str());
    if (!Connection)
        Fail(TLedgerFault::Unreachable, "out of memory");
    // The server's code in the text of a refused connection: faults are told by it.
    PQsetErrorVerbosity(Connection, PQERRORS_VERBOSE);
    // A server going down sends its reason to idle connections; Alive() notices, nothing prints.
    PQsetNoticeProcessor(
        Connection, [](void*, const char*) {}, nullptr);
    PostgresPollingStatusType Poll = PGRES_POLLING_WRITING;
    while (Poll != PGRES_POLLING_OK) {
        if (Poll == PGRES_POLLING_FAILED || PQstatus(Connection) == CONNECTION_BAD)
            Drop(ConnectFault(Connection));
        const TWait Waited = Wait(Poll == PGRES_POLLING_READING ? POLLIN : POLLOUT, Deadline);
        if (Waited != TWait::Ready) {
            Close();
            if (Waited == TWait::Aborted)
                Fail(TLedgerFault::Stopped, "");
            Fail(TLedgerFault::TimedOut, "the server did not complete the connection in time");
        }
        Poll = PQconnectPoll(Connection);
    }
    // Statements are told by their SQLSTATE field; their text stays the server's sentence.
    PQsetErrorVerbosity(Connection, PQERRORS_DEFAULT);
    if (PQsetnonblocking(Connection, 1) != 0)
        Drop(TLedgerFault::Unreachable);
}

bool TLedgerConnection::Alive() {
    if (!Connection || PQstatus(Connection) != CONNECTION_OK)
        return false;
    pollfd Fd{PQsocket(Connection), POLLIN, 0};
    if (::poll(&Fd, 1, 0) == 0)
        return true;
    // Nothing is owed to an idle connection of ours: what arrived is a goodbye (or the end).
    Close();
    return false;
}

int TLedgerConnection::Notifications() {
    if (!Connection)
        return -1;
    if (PQconsumeInput(Connection) == 0 || PQstatus(Connection) != CONNECTION_OK) {
        Close();
        return -1;
    }
    int Count = 0;
    while (PGnotify* Note = PQnotifies(Connection)) {
        ++Count;
        PQfreemem(Note);
    }
    return Count;
}

int TLedgerConnection::AwaitNotifications(TLedgerClock::time_point Until) {
    for (;;) {
        const int Heard = Notifications();
        if (Heard != 0)
            return Heard;
        switch (Wait(POLLIN, Until)) {
        case TWait::TimedOut:
            return 0;
        case TWait::Aborted:
            Fail(TLedgerFault::Stopped, "the program is shutting down");
        case TWait::Ready:
            break;
        }
    }
}

TLedgerConnection::TResult TLedgerConnection::Exec(const std::string& Name, const std::string& Sql,
                                                   const std::vector<TLedgerValue>& Params,
                                                   TLedgerClock::time_point Deadline) {
    if (!Connection)
        Fail(TLedgerFault::Lost, "the connection was closed");
    std::vector<const char*> Values;
    for (const auto& Value : Params)
        Values.push_back(Value ? Value->c_str() : nullptr);
    if (Name.empty()) {
        if (!PQsendQueryParams(Connection, Sql.c_str(), static_cast<int>(Values.size()), nullptr,
                               Values.data(), nullptr, nullptr, 0))
            Drop(TLedgerFault::Lost);
        return Finish(Deadline);
    }
    if (!Prepared.contains(Name)) {
        if (!PQsendPrepare(Connection, Name.c_str(), Sql.c_str(), static_cast<int>(Params.size()),
                           nullptr))
            Drop(TLedgerFault::Lost);
        Finish(Deadline);
        Prepared.insert(Name);
    }
    if (!PQsendQueryPrepared(Connection, Name.c_str(), static_cast<int>(Values.size()),
                             Values.data(), nullptr, nullptr, 0))
        Drop(TLedgerFault::Lost);
    return Finish(Deadline);
}

void TLedgerConnection::Script(const std::string& Sql, TLedgerClock::time_point Deadline) {
    if (!Connection)
        Fail(TLedgerFault::Lost, "the connection was closed");
    if (!PQsendQuery(Connection, Sql.c_str()))
        Drop(TLedgerFault::Lost);
    Finish(Deadline);
}

std::string TLedgerConnection::Taken(char* Made) {
    if (!Made)
        Fail(TLedgerFault::Refused, PQerrorMessage(Connection));
    std::string Out(Made);
    PQfreemem(Made);
    return Out;
}

std::string TLedgerConnection::Identifier(const std::string& Name) {
    return Taken(PQescapeIdentifier(Connection, Name.data(), Name.size()));
}

std::string TLedgerConnection::Literal(const std::string& Value) {
    return Taken(PQescapeLiteral(Connection, Value.data(), Value.size()));
}

std::string TLedgerConnection::Verifier(const std::string& Password, const std::string& Role) {
    return Taken(
        PQencryptPasswordConn(Connection, Password.c_str(), Role.c_str(), "scram-sha-256"));
}

void TLedgerConnection::Await(short Events, TLedgerClock::time_point Deadline) {
    // The server may stop mid-statement (a stopped process, a cut cable): no answer is awaited
    // past the deadline. The connection is then closed without a cancel request: libpq's
    // PQcancel has no time-out of its own, and the server's statement_timeout ends the statement.
    const TWait Waited = Wait(Events, Deadline);
    if (Waited == TWait::Ready)
        return;
    Close();
    if (Waited == TWait::Aborted)
        Fail(TLedgerFault::Stopped, "");
    Fail(TLedgerFault::TimedOut,
         "no answer within " + std::to_string(PgConnInfo::ClientStatementMilliseconds) + " ms");
}

void TLedgerConnection::Flush(TLedgerClock::time_point Deadline) {
    for (;;) {
        const int Flushed = PQflush(Connection);
        if (Flushed == 0)
            return;
        if (Flushed < 0)
            Drop(TLedgerFault::Lost);
        Await(POLLIN | POLLOUT, Deadline);
        if (!PQconsumeInput(Connection))
            Drop(TLedgerFault::Lost);
    }
}

PGresult* TLedgerConnection::NextResult(TLedgerClock::time_point Deadline) {
    while (PQisBusy(Connection)) {
        Await(POLLIN, Deadline);
        if (!PQconsumeInput(Connection))
            Drop(TLedgerFault::Lost);
    }
    return PQgetResult(Connection);
}

void TLedgerConnection::Take(PGresult* Result, TResult& Out,
                             std::optional<std::pair<std::string, std::string>>& Error) {
    const ExecStatusType Status = PQresultStatus(Result);
    if (Status == PGRES_TUPLES_OK || Status == PGRES_COMMAND_OK) {
        const int Rows = PQntuples(Result), Columns = PQnfields(Result);
        for (int R = 0; R < Rows && !Error; ++R) {
            auto& Row = Out.Rows.emplace_back();
            for (int C = 0; C < Columns; ++C) {
                if (PQgetisnull(Result, R, C)) {
                    Row.emplace_back();
                } else if (PQgetlength(Result, R, C) > MaxValueBytes) {
                    Error.emplace("", "a value of " + std::to_string(PQgetlength(Result, R, C)) +
                                          " bytes, more than any field holds");
                    break;
                } else {
                    Row.emplace_back(
                        std::string(PQgetvalue(Result, R, C), PQgetlength(Result, R, C)));
                }
            }
        }
        Out.Affected = std::atol(PQcmdTuples(Result));
    } else if (Status == PGRES_PIPELINE_ABORTED) {
        // Skipped for an error reported before it in the same statement's part.
    } else if (!Error) {
        const char* State = PQresultErrorField(Result, PG_DIAG_SQLSTATE);
        Error.emplace(State ? State : "", PQresultErrorMessage(Result));
    }
}

TLedgerConnection::TResult TLedgerConnection::Finish(TLedgerClock::time_point Deadline) {
    Flush(Deadline);
    TResult Out;
    std::optional<std::pair<std::string, std::string>> Error; // SQLSTATE, message
    while (PGresult* Result = NextResult(Deadline)) {
        Take(Result, Out, Error);
        PQclear(Result);
    }
    if (PQstatus(Connection) == CONNECTION_BAD)
        Drop(TLedgerFault::Lost);
    if (Error) {
        const TLedgerFault Fault = StatementFault(Error->first);
        if (Fault == TLedgerFault::Lost)
            Close();
        Fail(Fault, Error->second, Error->first);
    }
    return Out;
}

std::vector<TLedgerConnection::TOutcome>
TLedgerConnection::ExecTogether(const std::vector<TStatement>& Statements,
                                TLedgerClock::time_point Deadline) {
    if (!Connection)
        Fail(TLedgerFault::Lost, "the connection was closed");
    if (!PQenterPipelineMode(Connection))
        Drop(TLedgerFault::Lost);
    // A sync after each statement: each is a transaction of its own.
    std::vector<bool> Preparing;
    for (const auto& Statement : Statements) {
        Preparing.push_back(!Prepared.contains(Statement.Name));
        if (Preparing.back() && !PQsendPrepare(Connection, Statement.Name.c_str(), Statement.Sql,
                                               static_cast<int>(Statement.Params.size()), nullptr))
            Drop(TLedgerFault::Lost);
        std::vector<const char*> Values;
        for (const auto& Value : Statement.Params)
            Values.push_back(Value ? Value->c_str() : nullptr);
        if (!PQsendQueryPrepared(Connection, Statement.Name.c_str(),
                                 static_cast<int>(Values.size()), Values.data(), nullptr, nullptr,
                                 0) ||
            !PQpipelineSync(Connection))
            Drop(TLedgerFault::Lost);
    }
    Flush(Deadline);
    std::vector<TOutcome> Outcomes;
    for (size_t I = 0; I < Statements.size(); ++I) {
        TResult Out;
        std::optional<std::pair<std::string, std::string>> Error;
        // The prepare's answer (if one was sent), then the statement's, each ended by a null.
        for (int Command = Preparing[I] ? 2 : 1; Command > 0; --Command) {
            TResult Ignored;
            const bool Prepare = Command == 2;
            const bool Failed = Error.has_value();
            while (PGresult* Result = NextResult(Deadline)) {
                Take(Result, Prepare ? Ignored : Out, Error);
                PQclear(Result);
            }
            if (Prepare && !Failed && !Error)
                Prepared.insert(Statements[I].Name);
        }
        PGresult* Sync = NextResult(Deadline);
        const bool Synced = Sync && PQresultStatus(Sync) == PGRES_PIPELINE_SYNC;
        PQclear(Sync);
        if (!Synced || PQstatus(Connection) == CONNECTION_BAD)
            Drop(TLedgerFault::Lost);
        if (!Error) {
            Outcomes.emplace_back(std::move(Out));
            continue;
        }
        const TLedgerFault Fault = StatementFault(Error->first);
        if (Fault == TLedgerFault::Lost) {
            Close();
            Fail(Fault, Error->second, Error->first);
        }
        Outcomes.emplace_back(ELedgerError(Fault, ServerName, Error->second, Error->first));
    }
    if (!PQexitPipelineMode(Connection))
        Drop(TLedgerFault::Lost);
    return Outcomes;
}

#pragma once

#include <string>
#include <vector>

// libpq connection strings (key=value or postgresql:// URI) as the shared ledger uses them.
namespace PgConnInfo {

// The same connection with the password left out, for the log and for people; a text libpq
// cannot read is not shown at all.
std::string Redacted(const std::string& ConnInfo);

// The connection as key=value text, with a connect time-out of DefaultConnectSeconds unless it
// names one. Throws std::invalid_argument with libpq's reason when libpq cannot read it.
std::string WithConnectTimeout(const std::string& ConnInfo);

// WithConnectTimeout, plus what the program needs of every ledger connection unless the string
// says otherwise: TCP keepalives and a TCP user time-out (a vanished server or a cut cable is
// noticed in seconds, not hours), statement_timeout in the start-up packet, and an
// application_name that tells the hotel's DBA which connections are the desks'.
std::string WithDefaults(const std::string& ConnInfo);

// One server of a connection that lists several (host=db1,db2 port=5432,5433): the connection
// string for that server alone, and host:port as people name it.
struct THost {
    std::string ConnInfo;
    std::string Shown;
};
// The servers in the order libpq would try them; one entry for a single server. Throws
// std::invalid_argument as WithConnectTimeout does.
std::vector<THost> Hosts(const std::string& ConnInfo);

// The same server and database for the desk role Role: without the administrator's role,
// password, passfile or service. Throws std::invalid_argument as WithConnectTimeout does.
std::string ForRole(const std::string& ConnInfo, const std::string& Role);
// The value of Key in the string, or empty.
std::string Value(const std::string& ConnInfo, const std::string& Key);

// The connect time-out in seconds that the string names (at least 2, as libpq counts it), or
// DefaultConnectSeconds.
int ConnectSeconds(const std::string& ConnInfo);

// Why the program will not use it, or empty. Only keywords that name a server, a database, a role,
// time-outs, TLS files and such are taken: never one that makes libpq load code (the engine form
// of sslkey, GSS), read a service file (service=) or carry a secret (password, sslpassword).
std::string Refusal(const std::string& ConnInfo);

// Whether every server it names is on this computer (a Unix socket or a loopback address), and
// whether it asks libpq to check the server's certificate and name (sslmode=verify-full).
bool OnlyThisComputer(const std::string& ConnInfo);
bool VerifiesServer(const std::string& ConnInfo);

// Whether it carries a password itself (password= or a URI's user:password@).
bool HasPassword(const std::string& ConnInfo);

// Whether it sets statement_timeout itself (in options=-c …).
bool SetsStatementTimeout(const std::string& ConnInfo);

// A failure as the log and setup show it: libpq's or the server's words (without their trailing
// line break) and Shown, the ledger as Redacted gives it.
std::string Described(const std::string& What, const std::string& Shown);

constexpr int DefaultConnectSeconds = 5;
constexpr int DefaultStatementMilliseconds = 5000;
// How long the program waits for a statement's answer: the server's own time-out, plus the time
// it takes that error to come back.
constexpr int ClientStatementMilliseconds = DefaultStatementMilliseconds + 1000;

} // namespace PgConnInfo

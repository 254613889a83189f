#pragma once

#include <string>

// libpq connection strings (key=value or postgresql:// URI) as the shared ledger uses them.
namespace PgConnInfo {

// The same connection with the password left out, for the log and for people; a text libpq
// cannot read is not shown at all.
std::string Redacted(const std::string& ConnInfo);

// The connection as key=value text, with a connect time-out of DefaultConnectSeconds unless it
// names one. Throws std::invalid_argument with libpq's reason when libpq cannot read it.
std::string WithConnectTimeout(const std::string& ConnInfo);

// Whether it carries a password itself (password= or a URI's user:password@).
bool HasPassword(const std::string& ConnInfo);

// Whether it sets statement_timeout itself (in options=-c …).
bool SetsStatementTimeout(const std::string& ConnInfo);

// A failure as the log and setup show it: libpq's or libpqxx's words (without their trailing
// line break) and Shown, the ledger as Redacted gives it.
std::string Described(const std::string& What, const std::string& Shown);

constexpr int DefaultConnectSeconds = 5;
constexpr int DefaultStatementMilliseconds = 5000;

} // namespace PgConnInfo

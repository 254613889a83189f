/*
 * Takes connection strings apart with libpq's own parser and puts them together again as quoted
 * key=value text, so both accepted forms come out alike. Redacted and WithConnectTimeout share
 * that path through Parse and Join; neither opens a connection.
 */
#include "store/PgConnInfo.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace PgConnInfo {

namespace {

using TOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// Null when libpq cannot read the text; its reason then goes to Error if the caller wants it. The
// message is libpq's memory and must go back through PQfreemem.
TOptions Parse(const std::string& ConnInfo, std::string* Error) {
    char* Message = nullptr;
    TOptions Options(PQconninfoParse(ConnInfo.c_str(), &Message), &PQconninfoFree);
    if (Error && Message)
        *Error = Message;
    PQfreemem(Message);
    return Options;
}

// Quotes and backslashes get a backslash, as libpq expects inside quotes: it's becomes 'it\'s'.
// Without this a value holding a space or quote would split into other options.
std::string Quoted(const char* Value) {
    std::string Out = "'";
    for (const char* C = Value; *C; ++C) {
        if (*C == '\'' || *C == '\\')
            Out += '\\';
        Out += *C;
    }
    return Out + "'";
}

// Every option that has a value, as key=value text, skipping Skip.
std::string Join(const PQconninfoOption* Options, const std::string& Skip) {
    std::string Out;
    for (const PQconninfoOption* O = Options; O->keyword; ++O) {
        // libpq lists every option it knows, with a null value for those the text does not set.
        if (!O->val || Skip == O->keyword)
            continue;
        if (!Out.empty())
            Out.push_back(' ');
        Out.append(O->keyword).append("=").append(Quoted(O->val));
    }
    return Out;
}

} // namespace

std::string Redacted(const std::string& ConnInfo) {
    const TOptions Options = Parse(ConnInfo, nullptr);
    if (!Options)
        return "(a connection string libpq cannot read)";
    return Join(Options.get(), "password");
}

std::string WithConnectTimeout(const std::string& ConnInfo) {
    std::string Error;
    const TOptions Options = Parse(ConnInfo, &Error);
    if (!Options)
        throw std::invalid_argument(Error.empty() ? "unreadable connection string" : Error);
    std::string Out = Join(Options.get(), "");
    // A time-out the text already names is kept, whatever its value.
    for (const PQconninfoOption* O = Options.get(); O->keyword; ++O)
        if (O->val && std::string(O->keyword) == "connect_timeout")
            return Out;
    return Out + (Out.empty() ? "" : " ") +
           "connect_timeout=" + std::to_string(DefaultConnectSeconds);
}

std::string Described(const std::string& What, const std::string& Shown) {
    std::string Message = What;
    // For example, "timeout" with a line break after it, shown with host='db', gives "timeout
    // (host='db')".
    while (!Message.empty() && (Message.back() == '\n' || Message.back() == ' '))
        Message.pop_back();
    return Message + " (" + Shown + ")";
}

bool HasPassword(const std::string& ConnInfo) {
    const TOptions Options = Parse(ConnInfo, nullptr);
    if (!Options)
        return false;
    // An empty password counts as none.
    for (const PQconninfoOption* O = Options.get(); O->keyword; ++O)
        if (O->val && *O->val && std::string(O->keyword) == "password")
            return true;
    return false;
}

bool SetsStatementTimeout(const std::string& ConnInfo) {
    return ConnInfo.find("statement_timeout") != std::string::npos;
}

} // namespace PgConnInfo

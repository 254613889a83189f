/*
 * Reads, checks and rewrites libpq connection strings. Pairs has libpq parse the text, whether
 * key=value or URI, into a list of keywords and values; the rewriting functions edit that list,
 * and Join writes it back as quoted key=value text. Functions that return a connection string or
 * its parts throw std::invalid_argument on unreadable text, while the yes-or-no questions that
 * parse answer false. No connection is opened here and no state is kept between calls.
 */
#include "store/ledger/PgConnInfo.h"

#include "platform/IpAddress.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace PgConnInfo {

namespace {

using TOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;
// The keywords that have a value, in libpq's order.
using TPairs = std::vector<std::pair<std::string, std::string>>;

// Null when libpq cannot read the text. The options free themselves through the deleter, but
// Message is a separate libpq allocation, so it is copied into Error and then freed here;
// PQfreemem accepts null.
TOptions Parse(const std::string& ConnInfo, std::string* Error) {
    char* Message = nullptr;
    TOptions Options(PQconninfoParse(ConnInfo.c_str(), &Message), &PQconninfoFree);
    if (Error && Message)
        *Error = Message;
    PQfreemem(Message);
    return Options;
}

TPairs Pairs(const std::string& ConnInfo) {
    std::string Error;
    const TOptions Options = Parse(ConnInfo, &Error);
    if (!Options)
        throw std::invalid_argument(Error.empty() ? "unreadable connection string" : Error);
    TPairs Out;
    // The array ends at an entry with a null keyword. PQconninfoParse leaves val null for whatever
    // the string does not name, so environment variables and built-in defaults do not show up in
    // the list.
    for (const PQconninfoOption* O = Options.get(); O->keyword; ++O)
        if (O->val)
            Out.emplace_back(O->keyword, O->val);
    return Out;
}

const std::string* Find(const TPairs& Values, const std::string& Key) {
    for (const auto& [K, V] : Values)
        if (K == Key)
            return &V;
    return nullptr;
}

// Replaces in place, so a keyword keeps its position and never appears twice; an absent one goes
// to the end.
void Set(TPairs& Values, const std::string& Key, const std::string& Value) {
    for (auto& [K, V] : Values)
        if (K == Key) {
            V = Value;
            return;
        }
    Values.emplace_back(Key, Value);
}

// A keyword given with an empty value counts as present and keeps it.
void SetDefault(TPairs& Values, const std::string& Key, const std::string& Value) {
    if (!Find(Values, Key))
        Values.emplace_back(Key, Value);
}

// Quotes every value, so that spaces and empty values survive the next parse. The value it's
// becomes 'it\'s', and a backslash is doubled.
std::string Quoted(const std::string& Value) {
    std::string Out = "'";
    for (const char C : Value) {
        if (C == '\'' || C == '\\')
            Out += '\\';
        Out += C;
    }
    return Out + "'";
}

std::string Join(const TPairs& Values, const std::string& Skip = "") {
    std::string Out;
    for (const auto& [Key, Value] : Values) {
        if (Key == Skip)
            continue;
        if (!Out.empty())
            Out.push_back(' ');
        Out.append(Key).append("=").append(Quoted(Value));
    }
    return Out;
}

std::vector<std::string> List(const std::string* Value) {
    std::vector<std::string> Out;
    if (!Value || Value->empty())
        return Out;
    std::stringstream In(*Value);
    for (std::string Item; std::getline(In, Item, ',');)
        Out.push_back(Item);
    // getline yields nothing after a final comma, so "db1," would give one item; the empty second
    // one is added here to keep positions aligned with the other lists.
    if (Value->back() == ',')
        Out.emplace_back();
    return Out;
}

} // namespace

std::string Redacted(const std::string& ConnInfo) {
    try {
        return Join(Pairs(ConnInfo), "password");
    } catch (const std::invalid_argument&) {
        // libpq's own message can quote pieces of the text, so a fixed phrase takes its place.
        return "(a connection string libpq cannot read)";
    }
}

std::string ForRole(const std::string& ConnInfo, const std::string& Role) {
    TPairs Values;
    for (const auto& [Key, Given] : Pairs(ConnInfo))
        if (Key != "user" && Key != "password" && Key != "passfile" && Key != "service")
            Values.emplace_back(Key, Given);
    // The loop has dropped any earlier user, so this appends the role as the last keyword.
    Set(Values, "user", Role);
    return Join(Values);
}

std::string Value(const std::string& ConnInfo, const std::string& Key) {
    const TPairs Values = Pairs(ConnInfo);
    const std::string* Found = Find(Values, Key);
    return Found ? *Found : std::string();
}

std::string WithConnectTimeout(const std::string& ConnInfo) {
    TPairs Values = Pairs(ConnInfo);
    SetDefault(Values, "connect_timeout", std::to_string(DefaultConnectSeconds));
    return Join(Values);
}

std::string WithDefaults(const std::string& ConnInfo) {
    TPairs Values = Pairs(ConnInfo);
    SetDefault(Values, "connect_timeout", std::to_string(DefaultConnectSeconds));
    SetDefault(Values, "keepalives", "1");
    // Probing starts after 10 idle seconds and repeats every 3 seconds; these values are in
    // seconds, whereas tcp_user_timeout below is in milliseconds (5000 + 1000 = 6000).
    SetDefault(Values, "keepalives_idle", "10");
    SetDefault(Values, "keepalives_interval", "3");
    SetDefault(Values, "keepalives_count", "3");
    SetDefault(Values, "tcp_user_timeout", std::to_string(ClientStatementMilliseconds));
    SetDefault(Values, "application_name", "velahostra");
    // Options the string already has are kept and the time-out is added behind them: "-c
    // work_mem=8MB" becomes "-c work_mem=8MB -c statement_timeout=5000". Replacing them would lose
    // the caller's settings.
    if (!SetsStatementTimeout(ConnInfo)) {
        const std::string* Options = Find(Values, "options");
        const std::string Own =
            "-c statement_timeout=" + std::to_string(DefaultStatementMilliseconds);
        Set(Values, "options", Options && !Options->empty() ? *Options + " " + Own : Own);
    }
    return Join(Values);
}

std::vector<THost> Hosts(const std::string& ConnInfo) {
    const TPairs Values = Pairs(ConnInfo);
    const auto HostList = List(Find(Values, "host"));
    const auto AddrList = List(Find(Values, "hostaddr"));
    const auto PortList = List(Find(Values, "port"));
    // The longer of the two host lists decides how many servers there are; a string with neither
    // still yields one.
    const size_t Count = std::max({HostList.size(), AddrList.size(), size_t{1}});
    const auto Item = [Count](const std::vector<std::string>& Items, size_t I) {
        if (Items.empty())
            return std::string();
        // A single item serves every server: host=db1,db2 port=5433 gives db1:5433 and db2:5433.
        // Otherwise items pair up by position, and a position past the list's end is empty.
        return Items.size() == 1 && Count > 1 ? Items[0] : I < Items.size() ? Items[I] : "";
    };
    std::vector<THost> Out;
    for (size_t I = 0; I < Count; ++I) {
        TPairs One = Values;
        const std::string Host = Item(HostList, I), Addr = Item(AddrList, I),
                          Port = Item(PortList, I);
        // Only keywords the string has are narrowed to this server's item; adding an empty host or
        // port would change a string that never named one.
        if (!HostList.empty())
            Set(One, "host", Host);
        if (!AddrList.empty())
            Set(One, "hostaddr", Addr);
        if (!PortList.empty())
            Set(One, "port", Port);
        // The label prefers the host name over the address, although libpq connects to hostaddr
        // when both are given. The fallbacks localhost and 5432 appear only in the label, not in
        // the connection string.
        std::string Name = !Host.empty() ? Host : !Addr.empty() ? Addr : "localhost";
        Out.push_back({Join(One), Name + ":" + (Port.empty() ? "5432" : Port)});
    }
    return Out;
}

std::string Refusal(const std::string& ConnInfo) {
    // A list of what is accepted, so a keyword that a newer libpq introduces is refused until it
    // is added here.
    static const std::set<std::string> Taken{"host",
                                             "hostaddr",
                                             "port",
                                             "dbname",
                                             "user",
                                             "passfile",
                                             "connect_timeout",
                                             "client_encoding",
                                             "options",
                                             "application_name",
                                             "fallback_application_name",
                                             "keepalives",
                                             "keepalives_idle",
                                             "keepalives_interval",
                                             "keepalives_count",
                                             "tcp_user_timeout",
                                             "target_session_attrs",
                                             "sslmode",
                                             "sslcompression",
                                             "sslcert",
                                             "sslkey",
                                             "sslrootcert",
                                             "sslcrl",
                                             "sslcrldir",
                                             "sslsni",
                                             "requirepeer",
                                             "ssl_min_protocol_version",
                                             "ssl_max_protocol_version",
                                             "channel_binding"};
    TPairs Values;
    try {
        Values = Pairs(ConnInfo);
    } catch (const std::invalid_argument& Error) {
        return std::string("libpq cannot read it: ") + Error.what();
    }
    // The first keyword that fails decides the reason. Secrets and service are tested before the
    // list, which lacks them too, so that they get their own explanation. A password inside a URI
    // arrives here as the password keyword and is refused likewise.
    for (const auto& [Key, Value] : Values) {
        if (Key == "password" || Key == "sslpassword")
            return Key + "= would keep a secret in a settings file; put the password in a "
                         "passfile (~/.pgpass, or passfile=) instead";
        if (Key == "service")
            return "service= would read a service file whose place others may choose; name "
                   "host, port, dbname and user here instead";
        if (!Taken.contains(Key))
            return Key + "= is not taken here (the keywords taken are host, hostaddr, port, "
                         "dbname, user, passfile, time-outs, keepalives, target_session_attrs, "
                         "application_name, options and the ssl… files and modes)";
        if (Key == "sslkey" && Value.find(':') != std::string::npos)
            return "sslkey= with a colon names an OpenSSL engine, which would load code; name "
                   "the key file itself (a path without a colon)";
    }
    return {};
}

bool OnlyThisComputer(const std::string& ConnInfo) {
    // A socket path, or a loopback address as written: a name may resolve anywhere.
    static const TIpRange Loopback4 = *TIpRange::Parse("127.0.0.0/8");
    static const TIpRange Loopback6 = *TIpRange::Parse("::1");
    // An empty item or a path means a Unix socket, and a leading @ one in the abstract namespace.
    // The name localhost is not an address, so it does not count as local.
    const auto Local = [](const std::string& Host) {
        if (Host.empty() || Host.front() == '/' || Host.front() == '@')
            return true;
        const auto Address = TIpAddress::Parse(Host);
        return Address && (Loopback4.Contains(*Address) || Loopback6.Contains(*Address));
    };
    try {
        const TPairs Values = Pairs(ConnInfo);
        for (const auto* Key : {"host", "hostaddr"})
            for (const auto& Host : List(Find(Values, Key)))
                if (!Local(Host))
                    return false;
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool VerifiesServer(const std::string& ConnInfo) {
    try {
        const TPairs Values = Pairs(ConnInfo);
        const std::string* Mode = Find(Values, "sslmode");
        // verify-ca does not count, because it checks the certificate's issuer but not the
        // server's name. A missing sslmode gives false.
        return Mode && *Mode == "verify-full";
    } catch (const std::invalid_argument&) {
        return false;
    }
}

int ConnectSeconds(const std::string& ConnInfo) {
    try {
        const TPairs Values = Pairs(ConnInfo);
        if (const std::string* Value = Find(Values, "connect_timeout")) {
            // Text that is not a number gives 0 and, like 0 itself or a negative value, falls
            // through to the default of 5. A value of 1 is raised to 2, and 8 stays 8.
            const int Seconds = std::atoi(Value->c_str());
            if (Seconds > 0)
                return std::max(Seconds, 2);
        }
    } catch (const std::invalid_argument&) {
    }
    return DefaultConnectSeconds;
}

std::string Described(const std::string& What, const std::string& Shown) {
    std::string Message = What;
    // Trims from the end only, so line breaks inside a longer message stay.
    while (!Message.empty() && (Message.back() == '\n' || Message.back() == ' '))
        Message.pop_back();
    return Message + " (" + Shown + ")";
}

bool HasPassword(const std::string& ConnInfo) {
    try {
        const TPairs Values = Pairs(ConnInfo);
        const std::string* Password = Find(Values, "password");
        // An empty password= counts as having none.
        return Password && !Password->empty();
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool SetsStatementTimeout(const std::string& ConnInfo) {
    // Searches the raw text without parsing, so it does not throw on unreadable input. It also
    // finds the setting WithDefaults writes, so applying that function twice adds no second
    // time-out.
    return ConnInfo.find("statement_timeout") != std::string::npos;
}

} // namespace PgConnInfo

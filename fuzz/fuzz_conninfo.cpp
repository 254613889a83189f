// The ledger's connection string reader: any text is judged without a crash, and a string it
// takes keeps its meaning through the defaults it adds and the desk's role put in it.
#include "store/ledger/PgConnInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string Given(reinterpret_cast<const char*>(Data), Size);
    if (!PgConnInfo::Refusal(Given).empty())
        return 0;
    const std::string Full = PgConnInfo::WithDefaults(Given);
    // What the string names stays named, and the defaults leave a string that is still taken.
    if (!PgConnInfo::Refusal(Full).empty())
        __builtin_trap();
    for (const char* Key : {"host", "dbname", "user", "port", "sslmode"}) {
        const std::string Before = PgConnInfo::Value(Given, Key);
        if (!Before.empty() && PgConnInfo::Value(Full, Key) != Before)
            __builtin_trap();
    }
    const std::string Desk = PgConnInfo::ForRole(Given, "desk-1");
    if (PgConnInfo::Value(Desk, "user") != "desk-1" || !PgConnInfo::Value(Desk, "password").empty())
        __builtin_trap();
    if (PgConnInfo::Hosts(Given).empty())
        __builtin_trap();
    PgConnInfo::Redacted(Given);
    PgConnInfo::OnlyThisComputer(Given);
    PgConnInfo::VerifiesServer(Given);
    PgConnInfo::ConnectSeconds(Given);
    return 0;
}

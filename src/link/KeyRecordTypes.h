#pragma once

#include <array>
#include <string_view>

// The records this side of the link takes or sends, with the fields it uses of each: what the
// link start's LR records announce. One table for the session, its tests and the page.
namespace KeyRecord {

struct TRecordType {
    std::string_view Id;     // "KR"
    std::string_view Fields; // the field ids, concatenated: "RNKTK#…"
};

inline constexpr std::array<TRecordType, 4> RecordTypes{{
    {"KR", "RNKTK#KCWSGAGDDTGNG#DATI"},
    {"KD", "RNKCWSG#DATI"},
    {"KA", "ASCT$2K#RNKTKCWSG#DATI"},
    // Taken with KC, WS, DA, TI; answered with the card's stay and what the lock makes of it.
    {"KZ", "ASCTRNG#GNGDDTKCWSDATI"},
}};

} // namespace KeyRecord

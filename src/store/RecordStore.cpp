#include "store/RecordStore.h"

#include <cstdio>
#include <stdexcept>
#include <sys/random.h>

std::string NewRecordKey() {
    unsigned char Bytes[16];
    if (::getrandom(Bytes, sizeof Bytes, 0) != static_cast<ssize_t>(sizeof Bytes))
        throw EDatabaseError("no random numbers for a record key");
    std::string Key;
    for (const unsigned char Byte : Bytes) {
        char Hex[3];
        std::snprintf(Hex, sizeof Hex, "%02x", Byte);
        Key += Hex;
    }
    return Key;
}

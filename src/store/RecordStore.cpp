#include "store/RecordStore.h"

#include <cstdio>
#include <random>

std::string NewRecordKey() {
    thread_local std::random_device Source; // the kernel's random numbers
    std::string Key;
    for (int I = 0; I < 4; ++I) {
        char Part[9];
        std::snprintf(Part, sizeof Part, "%08x", static_cast<unsigned>(Source()));
        Key += Part;
    }
    return Key;
}

/*
 * Pads all three numbers alike: 1, 2, 3 gives 010203, but 1, 2, 100 gives 001002100.
 */
#include "store/LockRoomKey.h"

#include <cstdio>

std::string LockRoomKey(int Building, int Floor, int Room) {
    const bool Small = Building < 100 && Floor < 100 && Room < 100;
    char Key[16];
    std::snprintf(Key, sizeof Key, Small ? "%02d%02d%02d" : "%03d%03d%03d", Building, Floor, Room);
    return Key;
}

#pragma once

#include <cstdint>

// 1 door lock, 2 police, 3 member card, 4 hand tag; 0 before start-up has chosen one.
enum class TInterfaceKind : std::int32_t {
    None = 0,
    DoorLock = 1,
    Police = 2,
    Member = 3,
    Hand = 4
};

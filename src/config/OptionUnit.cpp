/*
 * Loads and saves the lock settings through one key table, so both walk the same keys in the same
 * order, and turns the card type's name into the library's number.
 */
#include "config/OptionUnit.h"

#include "config/OptionKeys.h"

#include <array>
#include <utility>

TOption* LockOption = nullptr;

namespace {

using TKey = TOptionKey<TOption>;

const std::array Keys{
    TKey{"DoorlockOption", "PortName", &TOption::PortName},
    TKey{"DoorlockOption", "AuthCode", &TOption::AuthCode},
    TKey{"DoorlockOption", "LockTypeName", &TOption::LockTypeName},
    TKey{"DoorlockOption", "WorkSector", &TOption::WorkSector},
};

constexpr std::array<std::pair<const char*, int>, 6> LockTypes{{
    {"RF57", 4},
    {"MF1", 5},
    {"S70", 6},
    {"MF0", 7},
    {"S20", 8},
    {"RF80", 9},
}};

} // namespace

TOption::TOption(std::string AFileName) : FileName(std::move(AFileName)) {}

void TOption::Load() {
    LoadOptionKeys<TOption>(TIniFile(FileName), *this, Keys);
}

void TOption::Save() const {
    TIniFile Ini(FileName);
    SaveOptionKeys<TOption>(Ini, *this, Keys);
}

// Searches LockTypes from the top: "MF1" gives 5, while "mf1" matches nothing and gives 0.
int TOption::LockTypeCode() const {
    for (const auto& [Name, Code] : LockTypes)
        if (LockTypeName == Name)
            return Code;
    return UnknownLockTypeCode;
}

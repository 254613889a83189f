#pragma once

#include "platform/IniFile.h"

#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

// One option key: where it lives in Option.ini and which field holds it. The field's value in a
// default-constructed owner is the key's default, so every default is written down once.
template <class TOwner> struct TOptionKey {
    const char* Section;
    const char* Name;
    std::variant<int TOwner::*, bool TOwner::*, std::string TOwner::*> Field;
};

// Reads every key in table order; an absent or unreadable value gives the field's default.
template <class TOwner>
void LoadOptionKeys(const TIniFile& Ini, TOwner& Owner, std::span<const TOptionKey<TOwner>> Keys) {
    static const TOwner Defaults;
    for (const auto& Key : Keys) {
        std::visit(
            [&](auto Member) {
                using TValue = std::remove_cvref_t<decltype(Owner.*Member)>;
                if constexpr (std::is_same_v<TValue, int>)
                    Owner.*Member = Ini.ReadInteger(Key.Section, Key.Name, Defaults.*Member);
                else if constexpr (std::is_same_v<TValue, bool>)
                    Owner.*Member = Ini.ReadBool(Key.Section, Key.Name, Defaults.*Member);
                else
                    Owner.*Member = Ini.ReadString(Key.Section, Key.Name, Defaults.*Member);
            },
            Key.Field);
    }
}

// Writes every key in table order and stops at the first that cannot be written.
template <class TOwner>
void SaveOptionKeys(TIniFile& Ini, const TOwner& Owner, std::span<const TOptionKey<TOwner>> Keys) {
    for (const auto& Key : Keys) {
        const bool Written = std::visit(
            [&](auto Member) {
                using TValue = std::remove_cvref_t<decltype(Owner.*Member)>;
                if constexpr (std::is_same_v<TValue, int>)
                    return Ini.WriteInteger(Key.Section, Key.Name, Owner.*Member);
                else if constexpr (std::is_same_v<TValue, bool>)
                    return Ini.WriteBool(Key.Section, Key.Name, Owner.*Member);
                else
                    return Ini.WriteString(Key.Section, Key.Name, Owner.*Member);
            },
            Key.Field);
        if (!Written)
            throw std::runtime_error("无法写入文件 " + Ini.FileName() +
                                     "，请确认该文件及其所在目录可写后重试。");
    }
}

/*
 * Keeps the administrator password as a libsodium hash line and checks input against it. Matches
 * lets the stored value's leading tag choose between hash verification and plain comparison.
 * ReplacePlain moves a plain value to the hashed form through Hash.
 */
#include "config/AdminPassword.h"

#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/Text.h"

#include <sodium.h>
#include <stdexcept>

namespace AdminPassword {

const char* const NotSetMessage =
    "尚未设置管理员密码：请在程序目录运行 velahostra-setup <程序目录> 设置初始密码。";

namespace {

void EnsureSodium() {
    // Repeated calls are fine: sodium_init returns 1 once started, and only a negative result is
    // failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not start; reinstall libsodium23.");
}

constexpr std::string_view Tag = "$argon2id$";

} // namespace

std::string Trim(std::string_view Value) {
    return Text::Trim(Value);
}

std::string Hash(std::string_view Password) {
    EnsureSodium();
    char Out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(Out, Password.data(), Password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Hashing the password ran out of memory; close other programs "
                                 "and try again.");
    return Out;
}

bool IsHashed(std::string_view Stored) {
    // substr stops at the end, so a value shorter than the tag's ten characters compares unequal.
    return Stored.substr(0, Tag.size()) == Tag;
}

bool Matches(const std::string& Stored, std::string_view Input) {
    // Without this, empty input would equal an empty stored value below.
    if (Stored.empty())
        return false;
    if (!IsHashed(Stored))
        return Stored == Input;
    EnsureSodium();
    // Salt and cost limits come from the stored line itself.
    return crypto_pwhash_str_verify(Stored.c_str(), Input.data(), Input.size()) == 0;
}

bool ReplacePlain(TSysOption& Options, std::string_view Input) {
    const std::string Hashed = Hash(Input);
    if (!TIniFile(Options.FileName).WriteString("SysOption", "Password", Hashed))
        return false;
    Options.Password = Hashed;
    return true;
}

} // namespace AdminPassword

#pragma once

#include <string>
#include <string_view>

// The administrator password's stored form and checking. A password set through this program is
// stored as libsodium's Argon2id line ("$argon2id$…", fresh salt each time); a value without that
// tag is a plain password from an older Option.ini, compared exactly.
class TSysOption;

namespace AdminPassword {

// Removes blanks and control characters from both ends, as every text taken from an edit is.
std::string Trim(std::string_view Text);

// The stored form of a new password. Throws std::runtime_error when hashing cannot run (out of
// memory).
std::string Hash(std::string_view Password);

bool IsHashed(std::string_view Stored);

// Whether Input matches the password in force; an empty stored value matches nothing.
bool Matches(const std::string& Stored, std::string_view Input);

// After Input matched a plain stored password: stores its hash instead, in Options and in the
// Password key of Options' file. False when the file cannot be written; Options is then unchanged.
bool ReplacePlain(TSysOption& Options, std::string_view Input);

// The one sentence that tells an administrator how to set a password when none is in force.
extern const char* const NotSetMessage;

} // namespace AdminPassword

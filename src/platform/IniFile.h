#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// An INI file read and written key by key, as the Windows profile functions do: section and key
// names match without regard to case (the first match wins), a write replaces one value, appends a
// new key at the end of its section and a new section at the end of the file, creates the file,
// and leaves every other line byte for byte. The file is GBK; names and values here are UTF-8.
class TIniFile {
public:
    // The longest value a read returns, in GBK bytes.
    static constexpr size_t MaxValueLength = 2047;

    // Widest: the most a written file's mode may allow (its read and write bits only); the
    // program's own files are the owner's and the group's alone.
    explicit TIniFile(std::string FileName, mode_t Widest = 0660);

    // The same over bytes in memory: reads parse them, writes change them (the fuzzer's way in).
    static TIniFile InMemory(std::string Bytes);

    const std::string& FileName() const { return Path; }

    // The key's value with blanks around it removed; Default when the file, section or key is
    // absent. An existing key with an empty value gives the empty text.
    std::string ReadString(std::string_view Section, std::string_view Key,
                           std::string_view Default) const;
    // Decimal, or hexadecimal after "0x" or "$", with an optional sign; Default when the value is
    // absent, empty or not such a number.
    int ReadInteger(std::string_view Section, std::string_view Key, int Default) const;
    // An integer; any value other than 0 is true.
    bool ReadBool(std::string_view Section, std::string_view Key, bool Default) const;

    // False when the file cannot be written, or a name or the value holds a control character
    // (a line break would make lines of its own); the file is then unchanged. A file is replaced
    // whole, so a crash never leaves half of it.
    bool WriteString(std::string_view Section, std::string_view Key, std::string_view Value);
    bool WriteInteger(std::string_view Section, std::string_view Key, int Value);
    // Puts "; Comment" above the key, in place of the comment lines that stood right above it;
    // false when the key is absent or the file cannot be written.
    bool WriteComment(std::string_view Section, std::string_view Key, std::string_view Comment);
    bool WriteBool(std::string_view Section, std::string_view Key, bool Value);

private:
    // The file's lines as they are now; null when it is there but cannot be read.
    std::shared_ptr<const struct TIniLines> Lines() const;
    // Writes the lines back: to the file, replaced whole, or to memory.
    bool Store(const TIniLines& File);

    std::string Path;
    mode_t Widest;
    std::optional<std::string> Memory;
    std::shared_ptr<const struct TIniLines> Parsed; // Memory's lines, parsed once per change
};

// Reads Text as a 32-bit integer the way ReadInteger does; false when it is not one.
bool TryStrToInt(std::string_view Text, int& Value);

/*
 * Reads and edits INI text as a list of raw lines, each kept with its ending, so a write changes
 * only the lines it must. Reads and writes both start from Lines(), which loads the file afresh or
 * hands out the parsed memory copy. Names are turned into GBK before the search and values back
 * into UTF-8 after it, so the searching itself is done on the file's own bytes. A write edits a
 * private copy of the lines and passes it to Store, which joins them and replaces the file or the
 * memory bytes.
 */
#include "platform/IniFile.h"

#include "platform/AnsiText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

std::string_view Trim(std::string_view S) {
    while (!S.empty() && IsBlank(S.front()))
        S.remove_prefix(1);
    while (!S.empty() && IsBlank(S.back()))
        S.remove_suffix(1);
    return S;
}

// Only the bytes A to Z are folded, so the result does not depend on the process locale.
bool SameName(std::string_view A, std::string_view B) {
    if (A.size() != B.size())
        return false;
    for (size_t I = 0; I < A.size(); ++I) {
        auto Fold = [](char C) {
            return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
        };
        if (Fold(A[I]) != Fold(B[I]))
            return false;
    }
    return true;
}

} // namespace

// The file split into lines; each line keeps its own ending so an untouched line is written back
// byte for byte.
struct TIniLines {
    // Parse never makes an empty entry, and only the last one may lack its '\n'. WriteString
    // relies on both when it looks at Lines.back().back().
    std::vector<std::string> Lines;
    // The ending given to added lines; it stays CRLF when the text has no line break, as in a new
    // file.
    std::string Eol = "\r\n";
    // The mark itself stays in Lines[0] and is only skipped by Text, so Join writes it back.
    size_t BomLength = 0;

    static std::optional<TIniLines> Load(const std::string& Path) {
        auto Bytes = ReadFile(Path);
        if (!Bytes)
            return std::nullopt;
        return Parse(*Bytes);
    }

    // The file's bytes: empty when it is missing, nullopt when it is there but cannot be read.
    static std::optional<std::string> ReadFile(const std::string& Path) {
        // Never through a symbolic link: one planted here could make a privileged writer replace
        // whatever it points at, or feed it settings from anywhere.
        // Nor wait on a FIFO or a device planted under the name.
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0) {
            // Missing reads as empty; present but unreadable (or a link) must not be overwritten.
            struct stat Info {};
            if (::lstat(Path.c_str(), &Info) == 0)
                return std::nullopt;
            // Empty bytes parse to no lines, which lets WriteString create the file from nothing.
            return std::string();
        }
        struct stat Info {};
        // The check is made on the open descriptor, so it describes the very object that will be
        // read, whatever happens to the name meanwhile.
        if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
            ::close(Fd);
            return std::nullopt;
        }
        std::string Bytes;
        char Buffer[8192];
        for (;;) {
            const ssize_t N = ::read(Fd, Buffer, sizeof Buffer);
            if (N < 0 && errno == EINTR)
                continue;
            if (N < 0) {
                ::close(Fd);
                return std::nullopt;
            }
            if (N == 0)
                break;
            Bytes.append(Buffer, static_cast<size_t>(N));
        }
        ::close(Fd);
        return Bytes;
    }

    // Cuts after each '\n': "a=1\r\nb=2" becomes "a=1\r\n" and "b=2". Joining the pieces gives
    // back the same bytes.
    static TIniLines Parse(const std::string& Bytes) {
        TIniLines Result;
        if (Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
            Result.BomLength = 3;
        const size_t FirstLf = Bytes.find('\n');
        // The first line break decides for the whole text; lines with another ending keep theirs.
        if (FirstLf != std::string::npos)
            Result.Eol = (FirstLf > 0 && Bytes[FirstLf - 1] == '\r') ? "\r\n" : "\n";
        size_t Start = 0;
        while (Start < Bytes.size()) {
            size_t End = Bytes.find('\n', Start);
            End = End == std::string::npos ? Bytes.size() : End + 1;
            Result.Lines.emplace_back(Bytes.substr(Start, End - Start));
            Start = End;
        }
        return Result;
    }

    // The line's text without its ending and, on the first line, without a byte-order mark.
    std::string_view Text(size_t I) const {
        // The result is a view into Lines[I], so it must not be used after that line or the list
        // changes.
        std::string_view S = Lines[I];
        if (I == 0)
            S.remove_prefix(std::min(BomLength, S.size()));
        while (!S.empty() && (S.back() == '\n' || S.back() == '\r'))
            S.remove_suffix(1);
        return S;
    }

    // The name between the brackets, trimmed, or nullopt for a line that is not a header. "[ Main
    // ] x" gives "Main"; with no closing bracket, as in "[Main", the rest of the line is the name.
    // "[]" is still a header, with an empty name.
    static std::optional<std::string_view> SectionName(std::string_view Text) {
        Text = Trim(Text);
        if (Text.empty() || Text.front() != '[')
            return std::nullopt;
        const size_t Close = Text.find(']');
        return Trim(Text.substr(1, (Close == std::string_view::npos ? Text.size() : Close) - 1));
    }

    // Index of the section header, or nullopt.
    std::optional<size_t> FindSection(std::string_view Section) const {
        for (size_t I = 0; I < Lines.size(); ++I)
            if (auto Name = SectionName(Text(I)); Name && SameName(*Name, Section))
                return I;
        return std::nullopt;
    }

    // One past the section's last line.
    size_t SectionEnd(size_t Header) const {
        size_t I = Header + 1;
        while (I < Lines.size() && !SectionName(Text(I)))
            ++I;
        return I;
    }

    // Looks only between this header and the next, and the first match wins. The name is what
    // stands before the first '=', so "; a=1" is named "; a" and does not match "a"; a line
    // without '=' is passed over.
    std::optional<size_t> FindKey(size_t Header, std::string_view Key) const {
        for (size_t I = Header + 1, End = SectionEnd(Header); I < End; ++I) {
            const std::string_view Line = Text(I);
            const size_t Equals = Line.find('=');
            if (Equals != std::string_view::npos && SameName(Trim(Line.substr(0, Equals)), Key))
                return I;
        }
        return std::nullopt;
    }

    std::string Join() const {
        std::string Out;
        for (const auto& Line : Lines)
            Out += Line;
        return Out;
    }
};

namespace {

// Writes the bytes to a temporary file and renames it over Path, so a reader sees the old contents
// or the new, never a mixture. A failure at any step leaves the old file in place and removes the
// temporary one.
bool ReplaceFile(const std::string& Path, const std::string& Bytes, mode_t Widest) {
    struct stat Old {};
    const bool Exists = ::lstat(Path.c_str(), &Old) == 0;
    // Renaming needs write permission on the directory only, so a file the process may not write
    // has to be refused here, as does anything that is not a regular file.
    if (Exists && (!S_ISREG(Old.st_mode) || ::access(Path.c_str(), W_OK) != 0))
        return false;
    // The temporary file sits beside the target because rename cannot cross file systems. mkstemp
    // fills in the X's, so Temp then holds the real name.
    std::string Temp = Path + ".XXXXXX";
    int Fd = ::mkstemp(Temp.data());
    if (Fd < 0)
        return false;
    // The new file keeps the old one's owner and group, and of its mode only the bits Widest
    // allows (read and write of owner and group unless told otherwise): never execute, set-ID or
    // sticky.
    bool Ok = ::fchmod(Fd, Exists ? (Old.st_mode & Widest) : Widest) == 0;
    // Owner and group are tried together first, then the group alone; -1 leaves the owner as it
    // is.
    if (Ok && Exists && ::fchown(Fd, Old.st_uid, Old.st_gid) != 0 &&
        ::fchown(Fd, static_cast<uid_t>(-1), Old.st_gid) != 0) {
        // Not permitted (another user's file in a shared group directory): the writer owns it.
    }
    // write may take fewer bytes than asked, so the loop goes on from Done. A result of 0 counts
    // as failure, since repeating it might never end.
    for (size_t Done = 0; Ok && Done < Bytes.size();) {
        ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        Ok = N > 0;
        Done += Ok ? static_cast<size_t>(N) : 0;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the name on a
    // file whose contents were never stored.
    Ok = Ok && ::fsync(Fd) == 0;
    // close stands on the left so that it runs even after an earlier failure.
    Ok = (::close(Fd) == 0) && Ok;
    Ok = Ok && ::rename(Temp.c_str(), Path.c_str()) == 0;
    if (!Ok)
        ::unlink(Temp.c_str());
    return Ok;
}

} // namespace

// Takes the sign, then the base prefix, then digits up to the very end, so "-$10" is -16 and "12a"
// is refused. Value is set only on success, which lets callers keep a default in it.
bool TryStrToInt(std::string_view Text, int& Value) {
    std::string_view S = Text;
    bool Negative = false;
    if (!S.empty() && (S.front() == '-' || S.front() == '+')) {
        Negative = S.front() == '-';
        S.remove_prefix(1);
    }
    int Base = 10;
    if (!S.empty() && S.front() == '$') {
        Base = 16;
        S.remove_prefix(1);
    } else if (S.size() >= 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
        Base = 16;
        S.remove_prefix(2);
    }
    if (S.empty())
        return false;
    unsigned long long Magnitude = 0;
    // Parsing into an unsigned type makes from_chars refuse a second sign, as in "--5", and report
    // a number too long for 64 bits as an error.
    auto [End, Error] = std::from_chars(S.data(), S.data() + S.size(), Magnitude, Base);
    if (Error != std::errc() || End != S.data() + S.size())
        return false;
    // Hexadecimal may spell the 32-bit pattern of a negative number, as 0xFFFFFFFF for -1.
    const unsigned long long Limit =
        Base == 16 ? 0xFFFFFFFFULL : (Negative ? 0x80000000ULL : 0x7FFFFFFFULL);
    if (Magnitude > Limit)
        return false;
    // The hexadecimal route passes through a 32-bit int, so 0xFFFFFFFF turns into -1. Negating in
    // long long leaves room for -2147483648, whose magnitude does not fit an int.
    long long Signed = Base == 16 ? static_cast<int>(static_cast<unsigned>(Magnitude))
                                  : static_cast<long long>(Magnitude);
    Value = static_cast<int>(Negative ? -Signed : Signed);
    return true;
}

// The mask drops execute, set-ID and sticky bits, so ReplaceFile can use Widest as it is.
TIniFile::TIniFile(std::string FileName, mode_t AWidest)
    : Path(std::move(FileName)), Widest(AWidest & 0666) {}

TIniFile TIniFile::InMemory(std::string Bytes) {
    TIniFile Ini("");
    // Parsing comes before the move on the next line, which gives Bytes away.
    Ini.Parsed = std::make_shared<const TIniLines>(TIniLines::Parse(Bytes));
    Ini.Memory = std::move(Bytes);
    return Ini;
}

std::shared_ptr<const TIniLines> TIniFile::Lines() const {
    // Whether Memory is set decides, not whether it holds any bytes: empty memory is still memory
    // and never touches Path.
    if (Memory)
        return Parsed;
    auto File = TIniLines::Load(Path);
    return File ? std::make_shared<const TIniLines>(std::move(*File)) : nullptr;
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key,
                                 std::string_view Default) const {
    // Keeps the lines alive for the whole method; Text and Value below are views into them.
    const auto File = Lines();
    if (!File)
        return std::string(Default);
    const std::string AnsiSection = AnsiText::Utf8ToAnsi(Section);
    const std::string AnsiKey = AnsiText::Utf8ToAnsi(Key);
    const auto Header = File->FindSection(AnsiSection);
    if (!Header)
        return std::string(Default);
    const auto Line = File->FindKey(*Header, AnsiKey);
    if (!Line)
        return std::string(Default);
    const std::string_view Text = File->Text(*Line);
    // FindKey has made sure there is an '='. The first one splits the line, so "a=b=c" has the
    // value "b=c".
    std::string_view Value = Trim(Text.substr(Text.find('=') + 1));
    if (Value.size() > MaxValueLength) {
        // Cut before a GBK lead byte whose trail byte would fall outside the limit.
        size_t Cut = 0;
        // Steps by whole characters, two bytes from 0x81 up and one below. With Cut at 2046 and a
        // lead byte there, 2048 would pass the limit of 2047, so the value ends at 2046.
        while (Cut < MaxValueLength) {
            const size_t Step = static_cast<unsigned char>(Value[Cut]) >= 0x81 ? 2 : 1;
            if (Cut + Step > MaxValueLength)
                break;
            Cut += Step;
        }
        Value = Value.substr(0, Cut);
    }
    return AnsiText::AnsiToUtf8(Value);
}

int TIniFile::ReadInteger(std::string_view Section, std::string_view Key, int Default) const {
    int Value = Default;
    return TryStrToInt(ReadString(Section, Key, ""), Value) ? Value : Default;
}

// The text must be a number: "true" is not one and gives Default.
bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const {
    return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

bool TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value) {
    // A line break would end the value and start lines (keys, sections) of its own.
    for (const std::string_view Text : {Section, Key, Value})
        if (std::any_of(Text.begin(), Text.end(),
                        [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }))
            return false;
    // Null means the file is there but could not be read; going on would replace it with only the
    // new key.
    const auto Read = Lines();
    if (!Read)
        return false;
    // The lines read are shared and const, so the edit is made on a copy; if Store fails, nothing
    // has changed.
    TIniLines File = *Read;
    const std::string AnsiSection = AnsiText::Utf8ToAnsi(Section);
    const std::string AnsiKey = AnsiText::Utf8ToAnsi(Key);
    const std::string AnsiValue = AnsiText::Utf8ToAnsi(Value);
    auto& Lines = File.Lines;
    const std::string& Eol = File.Eol;

    if (auto Header = File.FindSection(AnsiSection)) {
        if (auto Line = File.FindKey(*Header, AnsiKey)) {
            std::string& Old = Lines[*Line];
            const size_t BodyEnd = Old.find_last_not_of("\r\n") + 1;
            const std::string Ending = Old.substr(BodyEnd);
            const size_t Equals = Old.find('=');
            // Keeps all up to the '=' and the line's own ending: "Key = old\r\n" set to "new"
            // becomes "Key =new\r\n".
            Old = Old.substr(0, Equals + 1) + AnsiValue + Ending;
        } else {
            // After the section's last non-blank line, so blank separators stay below it.
            size_t Insert = File.SectionEnd(*Header);
            while (Insert > *Header + 1 && Trim(File.Text(Insert - 1)).empty())
                --Insert;
            std::string& Previous = Lines[Insert - 1];
            // The last line of a file may have no ending; without one the new key would run on in
            // the same line.
            if (Previous.empty() || Previous.back() != '\n')
                Previous += Eol;
            Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(Insert),
                         AnsiKey + "=" + AnsiValue + Eol);
        }
    } else {
        if (!Lines.empty() && Lines.back().back() != '\n')
            Lines.back() += Eol;
        Lines.push_back("[" + AnsiSection + "]" + Eol);
        Lines.push_back(AnsiKey + "=" + AnsiValue + Eol);
    }
    return Store(File);
}

bool TIniFile::Store(const TIniLines& File) {
    if (!Memory)
        return ReplaceFile(Path, File.Join(), Widest);
    *Memory = File.Join();
    // Parsed must follow every change of Memory, since reads use it alone. A new object is made,
    // so lines handed out earlier stay as they were.
    Parsed = std::make_shared<const TIniLines>(TIniLines::Parse(*Memory));
    return true;
}

// Replaces the whole run of comment lines directly above the key with one line. Only Comment is
// checked for control characters, because Section and Key serve only for the search and are not
// written.
bool TIniFile::WriteComment(std::string_view Section, std::string_view Key,
                            std::string_view Comment) {
    if (std::any_of(Comment.begin(), Comment.end(),
                    [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }))
        return false;
    const auto Read = Lines();
    if (!Read)
        return false;
    TIniLines File = *Read;
    const auto Header = File.FindSection(AnsiText::Utf8ToAnsi(Section));
    const auto Line = Header ? File.FindKey(*Header, AnsiText::Utf8ToAnsi(Key)) : std::nullopt;
    if (!Line)
        return false;
    size_t First = *Line;
    // Climbs over lines starting with ';' and stops at any other line, a blank one included, or at
    // the header.
    while (First > *Header + 1 && Trim(File.Text(First - 1)).substr(0, 1) == ";")
        --First;
    auto& Lines = File.Lines;
    Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(First),
                Lines.begin() + static_cast<std::ptrdiff_t>(*Line));
    Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(First),
                 "; " + AnsiText::Utf8ToAnsi(Comment) + File.Eol);
    return Store(File);
}

bool TIniFile::WriteInteger(std::string_view Section, std::string_view Key, int Value) {
    return WriteString(Section, Key, std::to_string(Value));
}

bool TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value) {
    return WriteString(Section, Key, Value ? "1" : "0");
}

/*
 * Parses the two comma-separated map files, rooms and workstations. EachLine checks the encoding,
 * strips line ends and hands the split fields of each non-blank line to a lambda, which either
 * appends an entry or adds a numbered message to Problems. A refused line does not stop the
 * reading, so one pass reports the bad lines together. The result can therefore hold good entries
 * beside problems, and a caller has to look at Problems before using them.
 */
#include "store/RoomMap.h"

#include "platform/AnsiText.h"
#include "platform/Text.h"
#include "store/LockRoomKey.h"

#include <charconv>
#include <map>
#include <optional>
#include <utility>

namespace {

// Keeps empty fields, since callers judge a line by its field count: "1205,1,,5" gives four fields
// with the third empty, and a trailing comma as in "1205,1,2,5," gives five. There is no quoting,
// so a name cannot contain a comma.
std::vector<std::string> Split(std::string_view Line) {
    std::vector<std::string> Fields;
    for (;;) {
        const size_t Comma = Line.find(',');
        Fields.push_back(Text::Trim(Line.substr(0, Comma)));
        if (Comma == std::string_view::npos)
            return Fields;
        Line.remove_prefix(Comma + 1);
    }
}

// A lock number: 0 to 255, as the lock has them.
std::optional<int> LockNumber(const std::string& Field) {
    int Value = -1;
    const auto [End, Error] = std::from_chars(Field.data(), Field.data() + Field.size(), Value);
    // from_chars stops at the first character it cannot use, so End must be the field's end or
    // "12a" would pass as 12. An empty field and a number too large for int come back as errors;
    // "-5" and "256" parse and fall to the range check.
    if (Error != std::errc() || End != Field.data() + Field.size() || Value < 0 || Value > 255)
        return std::nullopt;
    return Value;
}

// Calls Take(line number, fields, first line) for each line of a map file that is not blank;
// false (and said in Problems) when the text is not UTF-8.
template <class TTake>
bool EachLine(std::string_view Text, std::vector<std::string>& Problems, TTake&& Take) {
    if (Text.substr(0, 3) == "\xEF\xBB\xBF") // a spreadsheet's byte-order mark
        Text.remove_prefix(3);
    if (!AnsiText::IsWellFormedUtf8(Text)) {
        Problems.push_back("the file is not UTF-8 text");
        return false;
    }
    int Number = 0;
    bool First = true;
    while (!Text.empty()) {
        const size_t End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        // The last line may lack its newline. Then the whole rest is removed, because npos + 1
        // wraps to 0 and the loop would never end.
        Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
        // Counted before blank lines are skipped, so the numbers in Problems match those an editor
        // shows.
        ++Number;
        if (!Line.empty() && Line.back() == '\r')
            Line.remove_suffix(1);
        if (Text::Trim(Line).empty())
            continue;
        // First stays true across leading blank lines, so a header below them is still recognised.
        Take(Number, Split(Line), First);
        First = false;
    }
    return true;
}

} // namespace

std::string TMappedRoom::LockKey() const {
    return LockRoomKey(Building, Floor, Room);
}

TRoomMapFile ReadRoomMap(std::string_view Text) {
    TRoomMapFile File;
    std::map<std::string, int> PmsLines, LockLines;
    EachLine(
        Text, File.Problems, [&](int Number, const std::vector<std::string>& Fields, bool First) {
            if (First && Fields.size() == 4 && !LockNumber(Fields[1]) && !LockNumber(Fields[2]) &&
                !LockNumber(Fields[3]))
                return; // a header
            // Returns nothing, so "return Refuse(...)" leaves the lambda for this line only and
            // EachLine goes on to the next.
            const auto Refuse = [&](const std::string& Why) {
                File.Problems.push_back("line " + std::to_string(Number) + ": " + Why);
            };
            if (Fields.size() != 4)
                return Refuse("needs 4 fields (PMS room,building,floor,room), has " +
                              std::to_string(Fields.size()));
            const auto Building = LockNumber(Fields[1]), Floor = LockNumber(Fields[2]),
                       Room = LockNumber(Fields[3]);
            if (Fields[0].empty() || Fields[0].size() > MaxPmsRoom)
                return Refuse("the PMS room must be 1 to " + std::to_string(MaxPmsRoom) + " bytes");
            if (!Building || !Floor || !Room)
                return Refuse("building, floor and room must be numbers from 0 to 255");
            const TMappedRoom Mapped{Fields[0], *Building, *Floor, *Room};
            if (const auto [At, Added] = PmsLines.emplace(Mapped.PmsRoom, Number); !Added)
                return Refuse("PMS room " + Mapped.PmsRoom + " was given on line " +
                              std::to_string(At->second) + " already");
            // The mapping must be one to one: two PMS rooms may not share a lock room.
            if (const auto [At, Added] = LockLines.emplace(Mapped.LockKey(), Number); !Added)
                return Refuse("lock room " + Fields[1] + "," + Fields[2] + "," + Fields[3] +
                              " was given on line " + std::to_string(At->second) + " already");
            File.Rooms.push_back(Mapped);
        });
    return File;
}

TWorkstationMapFile ReadWorkstationMap(std::string_view Text) {
    TWorkstationMapFile File;
    std::map<std::string, int> Lines;
    EachLine(Text, File.Problems,
             [&](int Number, const std::vector<std::string>& Fields, bool First) {
                 int Encoder = 0;
                 // Leaves the parsed value in Encoder, which the entry at the end of the lambda
                 // uses, so it has to run and succeed before that.
                 const auto Number_ = [&](const std::string& Field) {
                     const auto [End, Error] =
                         std::from_chars(Field.data(), Field.data() + Field.size(), Encoder);
                     return Error == std::errc() && End == Field.data() + Field.size() &&
                            Encoder >= 1 && Encoder <= 9999;
                 };
                 // A header: a first line whose encoder is no number at all (0 is a refused
                 // encoder).
                 if (First && Fields.size() == 2 && !Fields[1].empty() &&
                     Fields[1].find_first_of("0123456789") == std::string::npos)
                     return;
                 const auto Refuse = [&](const std::string& Why) {
                     File.Problems.push_back("line " + std::to_string(Number) + ": " + Why);
                 };
                 if (Fields.size() != 2)
                     return Refuse("needs 2 fields (workstation,encoder), has " +
                                   std::to_string(Fields.size()));
                 if (Fields[0].empty() || Fields[0].size() > MaxPmsRoom)
                     return Refuse("the workstation must be 1 to " + std::to_string(MaxPmsRoom) +
                                   " bytes");
                 if (!Number_(Fields[1]))
                     return Refuse("the encoder must be a number from 1 to 9999");
                 // Only the workstation name must be unique; several workstations may name the
                 // same encoder.
                 if (const auto [At, Added] = Lines.emplace(Fields[0], Number); !Added)
                     return Refuse("workstation " + Fields[0] + " was given on line " +
                                   std::to_string(At->second) + " already");
                 File.Stations.push_back({Fields[0], Encoder});
             });
    return File;
}

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The key link's records: STX, a two-letter type, '|', then fields of a two-character id, the
// value and '|' each, ETX (e.g. "\x02LA|DA261214|TI101500|\x03"). Text is UTF-8.
namespace KeyRecord {

inline constexpr char Stx = '\x02', Etx = '\x03';
// A frame (STX to ETX) longer than this is dropped up to the next STX.
inline constexpr std::size_t MaxFrame = 4096;

struct TRecord {
    std::string Type;
    std::vector<std::pair<std::string, std::string>> Fields;
    // Why a field could not be read (not UTF-8, a control character, cut short); empty: every
    // field was read. The type is still known, so a request can be answered.
    std::string Unreadable;

    // The first value with that id; nullopt when the record has none.
    std::optional<std::string> Field(std::string_view Id) const;
    TRecord& With(std::string Id, std::string Value);
};

// The record in its frame. Values must not hold '|' or the frame's bytes (the answers' values are
// the program's own or the request's, which cannot).
std::string Encode(const TRecord& Record);

// What the reader found in the bytes of a link.
struct TEvent {
    enum class TKind {
        Record,   // a frame that holds a record (Unreadable may say a field could not be read)
        Stray,    // bytes outside any frame
        TooLong,  // a frame longer than MaxFrame, dropped
        Malformed // a frame whose type cannot be read
    } Kind;
    TRecord Record;  // Kind Record
    std::string Raw; // the bytes concerned (at most the first MaxFrame)
};

// Splits a link's byte stream into records, whatever arrives: frames cut anywhere between reads,
// bytes between frames, an STX inside a frame (the frame so far is stray; a new one starts).
class TReader {
public:
    // Decode: a frame's body (between STX and ETX) as UTF-8, for a link in another code page
    // (empty: the link is UTF-8). A record's Raw is then the decoded frame.
    using TDecode = std::function<std::string(std::string_view)>;
    explicit TReader(TDecode ADecode = {}) : Decode(std::move(ADecode)) {}
    std::vector<TEvent> Feed(std::string_view Bytes);

private:
    TDecode Decode;
    std::string Frame; // since an STX, while InFrame
    std::string Stray; // bytes outside frames not yet reported
    bool InFrame = false;
    bool Dropping = false; // a frame grew too long: skipping to the next STX
};

// The body between STX and ETX as a record; nullopt when not even its type can be read.
std::optional<TRecord> Parse(std::string_view Body);

} // namespace KeyRecord

#include "link/KeyAnswer.h"

namespace {

// A PMS shows CT to the clerk in at most this many characters.
constexpr std::size_t ClearTextCharacters = 40;

// Text cut to Characters UTF-8 characters, never inside one.
std::string Clipped(const std::string& Text, std::size_t Characters) {
    std::size_t Count = 0;
    for (std::size_t At = 0; At < Text.size(); ++At) {
        if ((static_cast<unsigned char>(Text[At]) & 0xC0) == 0x80)
            continue; // inside a character
        if (Count++ == Characters)
            return Text.substr(0, At);
    }
    return Text;
}

} // namespace

std::string_view KeyAnswerStatus(const TCardResult& Outcome) {
    if (Outcome.Ok)
        return "OK";
    switch (Outcome.Failure) {
    case TCardFailure::Busy:
        return "BY";
    case TCardFailure::Timeout:
    case TCardFailure::Store:
        return "RY";
    default:
        return "UR";
    }
}

KeyRecord::TRecord KeyAnswer(const KeyRecord::TRecord& Request, std::string_view Status,
                             const std::string& Reason, const std::vector<std::int64_t>& Cards) {
    KeyRecord::TRecord Answer{"KA", {}, {}};
    Answer.With("AS", std::string(Status));
    if (!Reason.empty())
        Answer.With("CT", Clipped(Reason, ClearTextCharacters));
    std::string Numbers;
    for (const auto Card : Cards)
        Numbers += (Numbers.empty() ? "" : ",") + std::to_string(Card);
    Answer.With("$2", Numbers).With("K#", std::to_string(Cards.size()));
    for (const char* Id : {"RN", "KT", "KC", "WS", "G#", "DA", "TI"})
        if (const auto Value = Request.Field(Id))
            Answer.With(Id, *Value);
    return Answer;
}

/*
 * Turns a card operation's outcome into a status and builds the KA record that carries it back
 * with the request's own identifying fields.
 */
#include "link/KeyAnswer.h"

#include "link/KeyClearText.h"

std::string_view KeyAnswerStatus(const TCardResult& Outcome) {
    if (Outcome.Ok)
        return "OK";
    switch (Outcome.Failure) {
    case TCardFailure::Busy:
        return "BY";
    case TCardFailure::Timeout:
    case TCardFailure::Store:
        return "RY";
    // A failure with no case of its own lands here, so a newly added one is answered UR until it
    // is listed.
    default:
        return "UR";
    }
}

KeyRecord::TRecord KeyAnswer(const KeyRecord::TRecord& Request, std::string_view Status,
                             const std::string& Reason, const std::vector<std::int64_t>& Cards) {
    KeyRecord::TRecord Answer{"KA", {}, {}};
    Answer.With("AS", std::string(Status));
    if (!Reason.empty())
        Answer.With("CT", KeyClearText::Clipped(Reason));
    std::string Numbers;
    // Cards 12 and 15 make "12,15" with a K# of "2"; no cards make an empty text and "0".
    for (const auto Card : Cards)
        Numbers += (Numbers.empty() ? "" : ",") + std::to_string(Card);
    Answer.With("$2", Numbers).With("K#", std::to_string(Cards.size()));
    // A field the request did not send is left out, not sent empty.
    for (const char* Id : {"RN", "KT", "KC", "WS", "G#", "DA", "TI"})
        if (const auto Value = Request.Field(Id))
            Answer.With(Id, *Value);
    return Answer;
}

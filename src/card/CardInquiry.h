#pragma once

#include "devices/CardFailure.h"
#include "store/RecordStore.h"

#include <cstdint>
#include <string>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// "Why doesn't my card open the door?": what the card on the encoder is, from the issue records.
struct TCardInfo {
    // valid: its stay has not ended and no first card of its room starts later, to the minute
    // the lock keeps; replaced: a first card of its room starts later (the lock refuses this card
    // once that one has been used at the door); expired: its stay's end has passed; blank: this
    // program erased it after it was last written; unknown: no record of a card made with this
    // number.
    enum class TState { Valid, Replaced, Expired, Blank, Unknown };

    bool Read = false;                         // a card was read and its records looked up
    TCardFailure Failure = TCardFailure::None; // why not: the read's failure, or Store
    std::string FailureText;                   // the same in the desk's words
    std::int64_t CardNo = 0;
    TState State = TState::Unknown;
    TIssueRow Record; // the newest record of the card, unless Unknown
    TIssueRow Newer;  // Replaced: the newer first card of the room
    // Valid: a first card of the room made later with the same start (both open the door).
    std::optional<TIssueRow> SharesStart;
    // Expired by a check-out of its room (the PMS's key delete) after it was made.
    std::optional<TIssueRow> CheckedOut;
    bool RecordsOff = false; // Unknown because this desk keeps no records

    // "valid", "replaced", "expired", "blank", "unknown".
    static const char* StateCode(TState State);
    // The answer in a front-desk clerk's words.
    std::string Sentence() const;
};

// Judges a card read as CardNo from what the records hold of it, at Now.
TCardInfo JudgeCard(std::int64_t CardNo, const TCardRecords& Records, TDateTime Now,
                    bool RecordsOn);

// Reads the card on the encoder through Driver (the encoder worker: busy and time-outs as for any
// read), looks its number up in Store and judges it. A card whose information does not read (a
// blank one) is judged by its identifier alone.
TCardInfo InquireCard(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                      const TSysOption& Options);

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Why a card operation failed, in the words a PMS program can act on: whether anything reached
// the encoder, and whether trying again can help.
enum class TCardFailure {
    None,
    Busy,        // not executed: the encoder was taken; retry
    Timeout,     // the encoder did not answer in time: the outcome is unknown
    NoCard,      // no card on the encoder
    Encoder,     // the library (or a missing encoder) failed; its code is in the log
    Stay,        // a stay no card may hold
    Room,        // a building, floor or room that is no lock number
    Invalid,     // a request that could be read but not used
    Store,       // the shared ledger cannot give a copy's start: nothing written; retry
    IdReused,    // the request's id belongs to another request: nothing written
    Interrupted, // the id's write was cut off (the program stopped): read the card
};

// The failure's code on the wire ("busy", "no-card", ...); empty for None.
std::string_view CardFailureCode(TCardFailure Failure);
// The failure a code names; None for any other text.
TCardFailure CardFailureFromCode(std::string_view Code);
// The failure in a front-desk clerk's words ("编码器上没有卡"); empty for None.
std::string_view CardFailureWords(TCardFailure Failure);
// The failure whose words these are (None: no failure's).
TCardFailure CardFailureFromWords(std::string_view Words);

// True for a failure that leaves the card as it was: nothing reached it, or the encoder refused
// (no answer in time, or a write cut off, may have written).
bool WroteNothing(TCardFailure Failure);

// What one card operation did: a value the caller keeps, so no reason outlives its operation.
struct TCardResult {
    bool Ok = false;
    TCardFailure Failure = TCardFailure::Encoder; // None exactly when Ok
    std::int64_t CardNo = 0;                      // the card's number, when Ok and there is one
    std::string Words;                            // the library's own words for a failure

    static TCardResult Success(std::int64_t CardNo = 0) {
        return {true, TCardFailure::None, CardNo, {}};
    }
    // A failure without a reason of its own is the encoder's.
    static TCardResult Failed(TCardFailure Why = TCardFailure::Encoder, std::string Words = {}) {
        return {false, Why == TCardFailure::None ? TCardFailure::Encoder : Why, 0,
                std::move(Words)};
    }
    static TCardResult From(bool Ok) { return Ok ? Success() : Failed(); }
    explicit operator bool() const { return Ok; }
};

#pragma once

#include <string_view>

// Why a card operation failed, in the words a PMS program can act on: whether anything reached
// the encoder, and whether trying again can help.
enum class TCardFailure {
    None,
    Busy,    // not executed: the encoder was taken; retry
    Timeout, // the encoder did not answer in time: the outcome is unknown
    NoCard,  // no card on the encoder
    Encoder, // the library (or a missing encoder) failed; its code is in the log
    Stay,    // a stay no card may hold
    Room,    // a building, floor or room that is no lock number
    Invalid, // a request that could be read but not used
    Store,   // the shared ledger cannot give a copy's start: nothing written; retry
};

// The failure's code on the wire ("busy", "no-card", ...); empty for None.
std::string_view CardFailureCode(TCardFailure Failure);
// The failure a code names; None for any other text.
TCardFailure CardFailureFromCode(std::string_view Code);

// The failure of this thread's newest card operation, as errno is for system calls: a driver sets
// it where it fails, the encoder worker carries it to the requesting thread.
TCardFailure LastCardFailure();
void SetCardFailure(TCardFailure Failure);

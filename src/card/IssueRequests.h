#pragma once

#include "devices/CardFailure.h"
#include "platform/DateTime.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// A request id a PMS may send: 1 to 128 characters, each from '!' to '~' (printable ASCII
// without the blank). An empty id is no id.
bool ValidRequestId(std::string_view Id);

// Hexadecimal SHA-256 of Text.
std::string Sha256Hex(std::string_view Text);

// What an IssueCard asks for, as hexadecimal SHA-256 of its type, room key, check-in and
// check-out as sent (before any delay) and its copy flag: the guest's name plays no part. An id
// is bound to the fingerprint of the request that first reached the encoder with it.
std::string IssueFingerprint(const std::string& RoomKey, TDateTime CheckIn, TDateTime CheckOut,
                             bool IsCopy);

// The PMS request ids this process has seen on IssueCard, so that a request sent again is
// answered with what became of the first and never makes a second card. The issue records keep
// the same for later runs and other desks; this covers a request still running, and a store that
// keeps no records.
class TIssueRequests {
public:
    enum class TState { New, Running, Done };
    struct TSeen {
        TState State = TState::New;
        TCardResult Outcome;     // when Done
        std::string Fingerprint; // of the request the id belongs to; empty: any
        std::string RoomNo;      // its room key, for the log
    };

    // New: the id is now this caller's (running, bound to Fingerprint and RoomNo) and must end
    // in Finish or Release. Otherwise what the id is: running elsewhere, or done with its outcome.
    TSeen Claim(const std::string& Id, const std::string& Fingerprint, const std::string& RoomNo);
    // The write ended. One that never reached the encoder (busy) leaves the id free again.
    void Finish(const std::string& Id, const TCardResult& Outcome);
    // The same, for an id the records tell of: bound to what they keep (empty: any request).
    void Finish(const std::string& Id, const TCardResult& Outcome, const std::string& Fingerprint,
                const std::string& RoomNo);
    // An id whose write ended having written nothing is the caller's again (running); false
    // when it is not, or no longer, such an id.
    bool Retake(const std::string& Id);
    // Nothing was written and nothing is owed: the id is free again.
    void Release(const std::string& Id);

private:
    // Done ids remembered, oldest forgotten first; the store has them for longer.
    static constexpr std::size_t Remembered = 10000;

    void Done(const std::string& Id, TSeen Seen);

    std::mutex Mutex;
    std::unordered_map<std::string, TSeen> Seen;
    std::deque<std::string> DoneOrder;
};

// The process's one registry, shared by every door-lock connection.
extern TIssueRequests IssueRequests;

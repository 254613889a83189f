#pragma once

#include "devices/GuestCardIssue.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// The PMS request ids this process has seen on IssueCard, so that a request sent again is
// answered with what became of the first and never makes a second card. The issue records keep
// the same for later runs and other desks; this covers a request still running, and a store that
// keeps no records.
class TIssueRequests {
public:
    enum class TState { New, Running, Done };
    struct TSeen {
        TState State = TState::New;
        TIssueOutcome Outcome; // when Done
    };

    // New: the id is now this caller's (running) and must end in Finish or Release. Otherwise
    // what the id is: running elsewhere, or done with its outcome.
    TSeen Claim(const std::string& Id);
    // The write ended. One that never reached the encoder (busy) leaves the id free again.
    void Finish(const std::string& Id, const TIssueOutcome& Outcome);
    // Nothing was written and nothing is owed: the id is free again.
    void Release(const std::string& Id);

private:
    // Done ids remembered, oldest forgotten first; the store has them for longer.
    static constexpr std::size_t Remembered = 10000;

    std::mutex Mutex;
    std::unordered_map<std::string, TSeen> Seen;
    std::deque<std::string> DoneOrder;
};

// The process's one registry, shared by every door-lock connection.
extern TIssueRequests IssueRequests;

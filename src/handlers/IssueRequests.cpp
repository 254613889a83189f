/*
 * Tracks request ids from claim to outcome under one mutex, so of several simultaneous claims on
 * an id only one gets New.
 */
#include "handlers/IssueRequests.h"

TIssueRequests IssueRequests;

TIssueRequests::TSeen TIssueRequests::Claim(const std::string& Id) {
    std::lock_guard Lock(Mutex);
    const auto [It, Added] = Seen.try_emplace(Id, TSeen{TState::Running, {}});
    if (Added)
        return {TState::New, {}};
    return It->second;
}

void TIssueRequests::Finish(const std::string& Id, const TIssueOutcome& Outcome) {
    // Checked before locking, because Release takes the same non-recursive mutex.
    if (Outcome.Failure == TCardFailure::Busy) {
        Release(Id);
        return;
    }
    std::lock_guard Lock(Mutex);
    Seen[Id] = {TState::Done, Outcome};
    DoneOrder.push_back(Id);
    while (DoneOrder.size() > Remembered) {
        const auto Oldest = Seen.find(DoneOrder.front());
        // An id released and claimed again can be Running here; erasing it would let a second
        // claim through as New.
        if (Oldest != Seen.end() && Oldest->second.State == TState::Done)
            Seen.erase(Oldest);
        DoneOrder.pop_front();
    }
}

void TIssueRequests::Release(const std::string& Id) {
    std::lock_guard Lock(Mutex);
    Seen.erase(Id);
}

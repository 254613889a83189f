/*
 * Tracks each request id in one mutex-guarded map, from claim through running to a remembered
 * outcome. Claim hands a new id to one caller, which must then call Finish or Release. Both Finish
 * overloads go through Done, which also queues the id so that old outcomes are dropped first.
 * Retake turns a finished id that wrote nothing back to running.
 */
#include "card/IssueRequests.h"

#include <sodium.h>

TIssueRequests IssueRequests;

bool ValidRequestId(std::string_view Id) {
    constexpr std::size_t Longest = 128;
    if (Id.empty() || Id.size() > Longest)
        return false;
    // Bytes of 0x80 and up fail whether char is signed (below '!') or unsigned (above '~').
    for (const char C : Id)
        if (C < '!' || C > '~')
            return false;
    return true;
}

std::string Sha256Hex(std::string_view Text) {
    unsigned char Hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(Hash, reinterpret_cast<const unsigned char*>(Text.data()), Text.size());
    // 32 hash bytes give 64 digits, plus the terminating NUL that sodium_bin2hex writes: 65.
    char Hex[2 * sizeof Hash + 1];
    sodium_bin2hex(Hex, sizeof Hex, Hash, sizeof Hash);
    return Hex;
}

std::string IssueFingerprint(const std::string& RoomKey, TDateTime CheckIn, TDateTime CheckOut,
                             bool IsCopy) {
    const auto Time = [](TDateTime Value) {
        return DateTime::Format("yyyy-mm-dd hh:nn:ss", Value);
    };
    return Sha256Hex("IssueCard\n" + RoomKey + "\n" + Time(CheckIn) + "\n" + Time(CheckOut) + "\n" +
                     (IsCopy ? "1" : "0"));
}

TIssueRequests::TSeen TIssueRequests::Claim(const std::string& Id, const std::string& Fingerprint,
                                            const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    // An id already present keeps its entry untouched; the map holds Running from the start, and
    // only the claimant is told New.
    const auto [It, Added] = Seen.try_emplace(Id, TSeen{TState::Running, {}, Fingerprint, RoomNo});
    if (Added)
        return {TState::New, {}, Fingerprint, RoomNo};
    return It->second;
}

void TIssueRequests::Finish(const std::string& Id, const TCardResult& Outcome) {
    // Handled before locking, because Release takes the same non-recursive mutex.
    if (Outcome.Failure == TCardFailure::Busy) {
        Release(Id);
        return;
    }
    std::lock_guard Lock(Mutex);
    // Copies the claimed entry so its fingerprint and room survive into the finished one.
    TSeen Running = Seen[Id];
    Running.State = TState::Done;
    Running.Outcome = Outcome;
    Done(Id, std::move(Running));
}

void TIssueRequests::Finish(const std::string& Id, const TCardResult& Outcome,
                            const std::string& Fingerprint, const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    Done(Id, {TState::Done, Outcome, Fingerprint, RoomNo});
}

// The caller must hold Mutex.
void TIssueRequests::Done(const std::string& Id, TSeen Ended) {
    Seen[Id] = std::move(Ended);
    DoneOrder.push_back(Id);
    while (DoneOrder.size() > Remembered) {
        const auto Oldest = Seen.find(DoneOrder.front());
        // A queued id may since have been released, or retaken and be running again; a running one
        // must not be forgotten.
        if (Oldest != Seen.end() && Oldest->second.State == TState::Done)
            Seen.erase(Oldest);
        DoneOrder.pop_front();
    }
}

bool TIssueRequests::Retake(const std::string& Id) {
    std::lock_guard Lock(Mutex);
    const auto It = Seen.find(Id);
    // Check and change share one lock, so of two simultaneous repeats only one gets the id.
    if (It == Seen.end() || It->second.State != TState::Done || It->second.Outcome.Ok ||
        !WroteNothing(It->second.Outcome.Failure))
        return false;
    It->second.State = TState::Running;
    return true;
}

void TIssueRequests::Release(const std::string& Id) {
    std::lock_guard Lock(Mutex);
    Seen.erase(Id);
}

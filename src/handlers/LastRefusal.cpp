/*
 * Holds at most one refusal behind a mutex: a new one replaces it, a made card clears it, and
 * readers get a copy.
 */
#include "handlers/LastRefusal.h"

TLastRefusal LastRefusal;

void TLastRefusal::Refused(std::string RoomNo, TCardFailure Failure) {
    std::lock_guard Lock(Mutex);
    Last = TRefusal{std::chrono::system_clock::now(), std::move(RoomNo), Failure};
}

void TLastRefusal::CardMade() {
    std::lock_guard Lock(Mutex);
    Last.reset();
}

std::optional<TLastRefusal::TRefusal> TLastRefusal::Newest() const {
    std::lock_guard Lock(Mutex);
    return Last;
}

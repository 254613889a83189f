/*
 * Holds at most one refusal behind a mutex, replaced by each newer one, and passes every refusal's
 * failure code on to RequestCounts.
 */
#include "handlers/LastRefusal.h"

#include "handlers/RequestCounts.h"

TLastRefusal LastRefusal;

void TLastRefusal::Refused(std::string RoomNo, TCardFailure Failure, std::string Words) {
    // Counted before Mutex is taken, so the two records' locks are never nested.
    RequestCounts.Failure(CardFailureCode(Failure));
    if (Words.empty())
        Words = CardFailureWords(Failure);
    std::lock_guard Lock(Mutex);
    Last = TRefusal{std::chrono::system_clock::now(), std::move(RoomNo), Failure, std::move(Words)};
}

void TLastRefusal::CardMade() {
    std::lock_guard Lock(Mutex);
    Last.reset();
}

std::optional<TLastRefusal::TRefusal> TLastRefusal::Newest() const {
    std::lock_guard Lock(Mutex);
    return Last;
}

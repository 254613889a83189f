/*
 * Counts requests and failures by name under one mutex, with a running total and a count for the
 * day; counting and Snapshot both turn the day first.
 */
#include "handlers/RequestCounts.h"

#include "platform/DateTime.h"

#include <chrono>

TRequestCounts RequestCounts;

// No timer runs: the first call on a new date zeroes Today and keeps the names and totals.
void TRequestCounts::TurnDay() {
    const std::string Today = DateTime::Format("yyyy-mm-dd", DateTime::Now());
    if (Today == Day)
        return;
    Day = Today;
    for (auto* Counted : {&Counts.Requests, &Counts.Failures})
        for (auto& [Name, Count] : *Counted)
            Count.Today = 0;
}

void TRequestCounts::Request(std::string_view Kind) {
    // Last is atomic and set outside Mutex, so LastMs reads it without waiting.
    Last = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    std::lock_guard Lock(Mutex);
    TurnDay();
    auto& Count = Counts.Requests[std::string(Kind)];
    ++Count.Total;
    ++Count.Today;
}

void TRequestCounts::Failure(std::string_view Reason) {
    std::lock_guard Lock(Mutex);
    TurnDay();
    auto& Count = Counts.Failures[std::string(Reason)];
    ++Count.Total;
    ++Count.Today;
}

TRequestCounts::TSnapshot TRequestCounts::Snapshot() {
    std::lock_guard Lock(Mutex);
    TurnDay();
    return Counts;
}

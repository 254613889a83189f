#pragma once

#include "devices/CardFailure.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

// The newest card request the PMS was refused, for the clerk at the window: set by the door-lock
// handler and the key link on any connection, cleared by the next card made, read by the window's
// refresh.
class TLastRefusal {
public:
    struct TRefusal {
        std::chrono::system_clock::time_point At;
        std::string RoomNo; // the room key, or the room as sent when it is no lock number
        TCardFailure Failure = TCardFailure::None;
        std::string Words; // why, as the clerk reads it
    };

    // Words: why, where the failure's own words say less (a key link's reason); empty: those.
    void Refused(std::string RoomNo, TCardFailure Failure, std::string Words = {});
    void CardMade();
    std::optional<TRefusal> Newest() const;

private:
    mutable std::mutex Mutex;
    std::optional<TRefusal> Last;
};

// The process's one record of it.
extern TLastRefusal LastRefusal;

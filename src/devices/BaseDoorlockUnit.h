#pragma once

#include "platform/DateTime.h"

#include <cstdint>
#include <string>

// The contract between the program and a door-lock card encoder. The base class is a driver with
// no encoder attached: procedures do nothing, functions report failure and leave CardNo alone.
class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptionDialog() {}
    virtual bool Initialize() { return false; }
    virtual void Beep() {}
    virtual bool Finalize() { return false; }
    virtual bool IssueCard(const std::string& /*RegisterId*/,
                           const std::string& /*RoomBuildingCode*/,
                           const std::string& /*RoomFloorCode*/, const std::string& /*RoomNo*/,
                           const std::string& /*GuestName*/, TDateTime /*StartTime*/,
                           TDateTime /*StartTime2*/, TDateTime /*EndTime*/, TDateTime /*EndTime2*/,
                           bool /*IsCopy*/, std::int64_t& /*CardNo*/) {
        return false;
    }
    virtual bool ReadCard(std::int64_t& /*CardNo*/) { return false; }
    virtual bool EraseCard() { return false; }
};

// The program's driver; empty until start-up publishes one.
extern TBaseDoorlock* Doorlock;

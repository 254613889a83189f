#pragma once

#include "platform/DateTime.h"

#include <cstdint>
#include <string>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// A guest card to write, as the PMS handler and the test dialog describe it. The check-in and
// check-out times are final: whatever offsets the caller applies are already in them.
struct TGuestCardIssue {
    std::string RegisterId;
    std::string RoomBuildingCode, RoomFloorCode, RoomNo;
    std::string GuestName;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;

    // Building, floor and room joined without separator: the store's room number.
    std::string RoomKey() const { return RoomBuildingCode + RoomFloorCode + RoomNo; }
};

// Works out the card's start time (from the room store when UseNativeDoorlockDb is on), writes the
// card through Driver (none: a failed write), keeps the room's time after a first card and the
// issue record whatever the result, as the options ask. Returns the driver's result; CardNo is
// the driver's number, untouched on failure. The driver's conversion errors pass through.
bool IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                    TDoorlockRecordManager& Store, const TSysOption& Options, std::int64_t& CardNo);

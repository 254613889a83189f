#pragma once

#include "platform/DateTime.h"

#include <cstdint>
#include <stdexcept>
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

// A card that must not be written (a stay no card may hold, a copy whose start the shared ledger
// cannot tell); the message says why.
class ECardRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The years a card's start and end may fall in: card records of this lock hold dates of this
// century; a date beyond it is a PMS error (a "never expires" key), never a stay.
constexpr int FirstCardYear = 2000;
constexpr int LastCardYear = 2099;

// Works out the card's start time (from the room store when UseNativeDoorlockDb is on), writes the
// card through Driver (none: a failed write), keeps the room's time after a first card and the
// issue record whatever the result, as the options ask. Returns the driver's result; CardNo is
// the driver's number, untouched on failure. The driver's conversion errors pass through. Throws
// ECardRefused, having written and stored nothing, when the end is not later than the start or
// either lies outside FirstCardYear..LastCardYear, and for a copy card whose stored start the
// shared ledger cannot give (a fresh start would shut out the guest's other cards). A stored time
// that cannot be read never adds a second row for the room.
bool IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                    TDoorlockRecordManager& Store, const TSysOption& Options, std::int64_t& CardNo);

#pragma once

#include "devices/BaseDoorlockUnit.h"
#include "devices/CardFailure.h"

#include <string>

class TDoorlockRecordManager;
class TSysOption;

// Blanks the card on the encoder through Driver (none: a failed erase). With SaveDoorlockRecord
// on, the card's identifier is read first, in the same encoder operation (a failed read never
// stops the erase), and a blanked card whose number is known gets a record with the erased
// outcome, so that the card's records say it no longer opens any door; a late erase gets it
// once the encoder answers.
TCardResult EraseGuestCard(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                           const TSysOption& Options);

// What a room's check-out did with the card on the encoder.
struct TRoomKeyErase {
    // Erased: a key of the room, blanked (and recorded as erased); NotTheRoomsKey: a card whose
    // records say nothing of a key of that room, left as it is; Failed: see Result (NoCard: no
    // card lay there).
    enum class TWhat { Erased, NotTheRoomsKey, Failed } What = TWhat::Failed;
    TCardResult Result;
};
// Blanks the card on the encoder only when its newest record is a key made for RoomKey, in one
// encoder operation (the card read is the card erased).
TRoomKeyErase EraseRoomKey(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                           const std::string& RoomKey, const TBaseDoorlock::TLimits& Limits = {});

#pragma once

#include "devices/CardFailure.h"

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// Blanks the card on the encoder through Driver (none: a failed erase). With SaveDoorlockRecord
// on, the card's identifier is read first, in the same encoder operation (a failed read never
// stops the erase), and a blanked card whose number is known gets a record with the erased
// outcome, so that the card's records say it no longer opens any door; a late erase gets it
// once the encoder answers.
TCardResult EraseGuestCard(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                           const TSysOption& Options);

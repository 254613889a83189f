#pragma once

#include "link/KeyRecord.h"
#include "platform/DateTime.h"

#include <optional>
#include <string>
#include <variant>

// What a key request (KR) of the key link asks for, read from its record.
struct TKeyRequest {
    std::string PmsRoom;    // RN, as the PMS knows the room
    bool Duplicate = false; // KT D: a copy sharing the stay's start; N: a first card
    // KT O: a one-shot key, made as a copy (the room's keys stay valid) whose stay ends
    // OneShotMinutes after it is made.
    bool OneShot = false;
    int Keys = 1;            // K#, 1 to 9
    int Encoder = 1;         // KC
    std::string Workstation; // WS
    TDateTime CheckIn = 0;   // GA at the desk's check-in time
    TDateTime CheckOut = 0;  // GD at DT, else at the desk's check-out time
    std::string Guest;       // GN
    std::string Reservation; // G#, kept as the record's RegisterId
    // The link's own safe repeat: "KR:" and the hex SHA-256 of WS|DA|TI|RN|KT|G#, kept as the
    // request id; empty when the record lacks DA or TI (then it is never taken for a repeat).
    std::string RepeatKey;

    // What the request asks of the lock, for the repeat key: the same key with another
    // fingerprint is another request.
    std::string Fingerprint(const std::string& LockKey) const;
};

// The desk's settings a key request is read with.
struct TKeyLinkSettings {
    int EncoderNo = 1;
    int CheckInMinutes = 14 * 60;  // [DoorlockOption] CheckInTime
    int CheckOutMinutes = 12 * 60; // [DoorlockOption] CheckOutTime, when DT is absent
    int OneShotMinutes = 60;       // [DoorlockOption] OneShotMinutes
};

// Why a request naming an encoder (KC) cannot be done at this desk; nullopt when it names none or
// this desk's.
std::optional<std::string> ForeignEncoder(const KeyRecord::TRecord& Record, int EncoderNo);

// A key delete's (KD) identity: "KD:" and the hex SHA-256 of WS|DA|TI|RN|G#; empty when it lacks
// DA or TI.
std::string DeleteRepeatKey(const KeyRecord::TRecord& Record);

// The request, or why it cannot be done, in the words the key answer's CT carries.
std::variant<TKeyRequest, std::string> ReadKeyRequest(const KeyRecord::TRecord& Record,
                                                      const TKeyLinkSettings& Settings);

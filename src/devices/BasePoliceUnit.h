#pragma once

#include <string>

// The guest whose identity is to be reported. The device owns the record.
struct TGuest {
    std::string RoomNo;
    std::string EnterTime;
    std::string IdCardTypeID; // not read: the report always says 11
    std::string IdCardNo;
    std::string Name;
    std::string Nationality;
    std::string GenderID;     // decimal integer text
    std::string SalutationID; // not read: the report says GenderID + 1
    std::string CountryCode;
    std::string ProvinceCode;
    std::string Address;
    std::string Birthday;
};

// The contract of a police guest-reporting device (interface kind 2).
class TBasePolice {
public:
    virtual ~TBasePolice() = default;

    virtual void ShowOptionDialog() {}
    // The guest to report, or none.
    virtual const TGuest* GetGuest() { return nullptr; }
};

// Set by the code that supplies a police device at start-up, which owns it; empty otherwise.
extern TBasePolice* PoliceDevice;

#pragma once

#include <string>

// The contract of a member-card device (interface kind 3). The base class is a device with
// nothing attached: procedures do nothing, operations report failure.
class TBaseMember {
public:
    // Channel -1: the hotel's own member card; 11: the alliance card.
    static constexpr int HotelCardChannel = -1;
    static constexpr int AllianceCardChannel = 11;

    virtual ~TBaseMember() = default;

    virtual void ShowOptionDialog() {}
    virtual void Initialize() {}
    virtual void Finalize() {}
    // A device's own operation; nothing in the program calls it.
    virtual void Reserved() {}
    virtual void Beep() {}
    virtual bool WriteCard(const std::string& /*CardNo*/, const std::string& /*Extra1*/,
                           const std::string& /*Extra2*/, const std::string& /*Extra3*/,
                           int /*Channel*/) {
        return false;
    }
    // The five texts are emptied by the caller and filled by the device.
    virtual bool ReadCard(bool /*ReadFlag*/, std::string& /*CardNo*/, std::string& /*Password*/,
                          std::string& /*ExpireDate*/, std::string& /*GuestName*/,
                          std::string& /*Score*/, int /*Channel*/) {
        return false;
    }
    virtual bool PrintCard(const std::string& /*Code*/, const std::string& /*Text*/) {
        return false;
    }
};

// Set by the code that supplies a member-card device at start-up, which owns it; empty otherwise.
extern TBaseMember* MemberDevice;

#pragma once

#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// What the encoder can do right now, for the status request.
struct TEncoderStatus {
    enum class TState { NotInitialised, Ready, Busy, Hung };
    TState State = TState::NotInitialised;
    std::string Error;                                   // why it is not initialised
    std::chrono::system_clock::time_point Since;         // of the running call, when busy or hung
    std::chrono::system_clock::time_point LastOperation; // end of the newest call, if any
};

// The number a card write gives when the card was written but its identifier could not be read:
// the card works, nobody knows its number.
constexpr std::int64_t UnknownCardNo = -1;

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

    // Never waits for the encoder.
    virtual TEncoderStatus Status() const {
        TEncoderStatus None;
        None.Error = "没有门锁设备";
        return None;
    }

    // Runs Call, a sequence of this driver's operations, as one encoder operation, then Finish
    // with its result. A driver whose waits are bounded (the encoder worker) may answer false
    // before Call has returned; Finish then runs with the real result once it has.
    virtual bool Operate(const char* /*Name*/, const std::function<bool()>& Call,
                         const std::function<void(bool)>& Finish) {
        const bool Result = Call();
        Finish(Result);
        return Result;
    }
};

// The program's driver (defined with the other device globals in DeviceGlobals.cpp); empty until
// start-up (TProgramHost::StartEncoder) publishes one.
extern TBaseDoorlock* Doorlock;

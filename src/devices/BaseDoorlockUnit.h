#pragma once

#include "devices/CardFailure.h"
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
// no encoder attached: procedures do nothing, card operations fail. A card operation returns what
// it did as a value: success and the card's number, or why not.
class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptionDialog() {}
    virtual bool Initialize() { return false; }
    virtual void Beep() {}
    virtual bool Finalize() { return false; }
    // The card's number is the result's; UnknownCardNo when it was written but does not read.
    virtual TCardResult IssueCard(const std::string& /*RegisterId*/,
                                  const std::string& /*RoomBuildingCode*/,
                                  const std::string& /*RoomFloorCode*/,
                                  const std::string& /*RoomNo*/, const std::string& /*GuestName*/,
                                  TDateTime /*StartTime*/, TDateTime /*StartTime2*/,
                                  TDateTime /*EndTime*/, TDateTime /*EndTime2*/, bool /*IsCopy*/) {
        return TCardResult::Failed();
    }
    virtual TCardResult ReadCard() { return TCardResult::Failed(); }
    virtual TCardResult EraseCard() { return TCardResult::Failed(); }
    // The card's identifier alone: no information read, no beep, nothing logged on success; a
    // card whose identifier does not read is a failure here, never an exception.
    virtual TCardResult ReadCardId() { return TCardResult::Failed(); }

    // Never waits for the encoder.
    virtual TEncoderStatus Status() const {
        TEncoderStatus None;
        None.Error = "没有门锁设备";
        return None;
    }

    // A sequence of card operations on the driver that runs them, as one encoder operation.
    using TCardCall = std::function<TCardResult(TBaseDoorlock& Driver)>;
    using TCardFinish = std::function<void(const TCardResult&)>;
    // Runs Call on the driver that owns the encoder, then Finish with its result. A driver whose
    // waits are bounded (the encoder worker) may answer busy or timeout before Call has returned;
    // Finish then runs with the real result once it has, even when Call threw (as an encoder
    // failure).
    virtual TCardResult Operate(const char* /*Name*/, const TCardCall& Call,
                                const TCardFinish& Finish) {
        TCardResult Result = Call(*this);
        if (Finish)
            Finish(Result);
        return Result;
    }
    // How a caller with a time of its own waits (a PMS that waits only so long for an answer).
    struct TLimits {
        // Busy at once while the encoder works for another request, rather than waiting.
        bool BusyAtOnce = false;
        // The longest wait for the call (0: the driver's own time-out, if any). Past it the
        // caller hears timeout; the call goes on, and Finish runs with its real result.
        std::chrono::milliseconds Budget{0};
    };
    // Operate within Limits, where the driver can bound its waits; a plain call otherwise.
    virtual TCardResult OperateWithin(const char* Name, const TCardCall& Call,
                                      const TCardFinish& Finish, const TLimits& /*Limits*/) {
        return Operate(Name, Call, Finish);
    }
};

// The program's driver (defined with the other device globals in DeviceGlobals.cpp); empty until
// start-up (TProgramHost::StartEncoder) publishes one.
extern TBaseDoorlock* Doorlock;

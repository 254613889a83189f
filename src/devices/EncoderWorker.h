#pragma once

#include "devices/BaseDoorlockUnit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TLogFile;

// One call into the driver at a time, in the order asked. With a time-out every call runs on the
// encoder's own thread, and a request waits no longer than that: a call still queued behind
// another is answered as busy, a call inside the library as no answer; the call goes on, and when
// it returns its real result is logged as late and its Finish still runs. While a call hangs past
// the time-out, new requests fail at once as busy. Without a time-out, requests wait as long as
// the encoder takes, and nothing needs a thread of its own: each caller makes its call itself,
// in its turn, as it would call the driver (a hand-over to another thread costs a request more
// than the call does).
class TEncoderWorker : public TBaseDoorlock {
public:
    // Driver: the real driver, only ever called from the worker thread. Timeout 0: no limit.
    TEncoderWorker(TBaseDoorlock& Driver, TLogFile& Log, std::chrono::seconds Timeout);
    // Waits for the running call, however long it takes, and ends the thread.
    ~TEncoderWorker() override;
    TEncoderWorker(const TEncoderWorker&) = delete;
    TEncoderWorker& operator=(const TEncoderWorker&) = delete;

    void ShowOptionDialog() override;
    bool Initialize() override;
    void Beep() override;
    bool Finalize() override;
    TCardResult IssueCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                          const std::string& RoomFloorCode, const std::string& RoomNo,
                          const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                          TDateTime EndTime, TDateTime EndTime2, bool IsCopy) override;
    TCardResult ReadCard() override;
    TCardResult EraseCard() override;
    TCardResult ReadCardId() override;
    // Call runs on the worker's thread with the driver the worker owns.
    TCardResult Operate(const char* Name, const TCardCall& Call,
                        const TCardFinish& Finish) override;
    // A budget without a time-out of the worker's own starts the worker's thread for the calls
    // that have one; the others still make their calls themselves, in turn with it.
    TCardResult OperateWithin(const char* Name, const TCardCall& Call, const TCardFinish& Finish,
                              const TLimits& Limits) override;

    TEncoderStatus Status() const override;

private:
    struct TJob;

    void Loop();
    // How long a request waits: up to the time-out, or as long as the call takes (shutdown).
    enum class TWait { Bounded, Unbounded };
    // Runs Call on the worker and waits; Name names the operation in the log.
    TCardResult Run(const char* Name, TCardCall Call, TCardFinish Finish,
                    TWait Wait = TWait::Bounded, const TLimits& Limits = {});
    // Under Mutex: a call is running or waiting.
    bool Occupied() const;
    // Without a time-out: runs Call on the calling thread once every call asked before it ended.
    TCardResult RunHere(const TCardCall& Call, const TCardFinish& Finish);

    TBaseDoorlock& Driver;
    TLogFile& Log;
    const std::chrono::seconds Timeout;

    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::shared_ptr<TJob>> Queue;
    std::shared_ptr<TJob> Running;
    bool RunningHere = false; // a caller's own call is inside the driver
    // Turns of the callers that make their calls themselves: the next one to hand out, the one
    // whose call may run.
    std::uint64_t NextTurn = 0, Turn = 0;
    std::condition_variable TurnEnded;
    std::chrono::steady_clock::time_point RunningSince;
    std::chrono::system_clock::time_point RunningSinceWall, LastOperation;
    bool Stopping = false;
    // The thread runs the calls (with a time-out, all of them; without, those with a budget);
    // started at construction with a time-out, else at the first call with a budget.
    bool HasThread = false; // under Mutex
    std::thread Thread;     // last: starts once everything above exists
};

#pragma once

#include "devices/BaseDoorlockUnit.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TLogFile;

// The encoder's own thread: every call into the driver runs there, one at a time, in the order
// asked. With a time-out, a request waits no longer than that: a call still queued behind another
// is answered as busy, a call inside the library as no answer; the call goes on, and when it
// returns its real result is logged as late and its Finish still runs. While a call hangs past
// the time-out, new requests fail at once as busy. Without a time-out, requests wait as long as
// the encoder takes.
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

    TEncoderStatus Status() const override;

private:
    struct TJob;

    void Loop();
    // How long a request waits: up to the time-out, or as long as the call takes (shutdown).
    enum class TWait { Bounded, Unbounded };
    // Runs Call on the worker and waits; Name names the operation in the log.
    TCardResult Run(const char* Name, TCardCall Call, TCardFinish Finish,
                    TWait Wait = TWait::Bounded);

    TBaseDoorlock& Driver;
    TLogFile& Log;
    const std::chrono::seconds Timeout;

    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::shared_ptr<TJob>> Queue;
    std::shared_ptr<TJob> Running;
    std::chrono::steady_clock::time_point RunningSince;
    std::chrono::system_clock::time_point RunningSinceWall, LastOperation;
    bool Stopping = false;
    std::thread Thread; // last: starts once everything above exists
};

#include "devices/EncoderWorker.h"

#include "config/LogFileUnit.h"

#include <algorithm>
#include <atomic>
#include <exception>

using Steady = std::chrono::steady_clock;

namespace {

// Tells the processor that this is a wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace
using Wall = std::chrono::system_clock;

struct TEncoderWorker::TJob {
    const char* Name;
    std::shared_ptr<TLogBatch> Batch; // the requester's log entries, which the call's join
    TCardCall Call;
    TCardFinish Finish;
    bool Done = false;
    TCardResult Result;
    bool Abandoned = false;             // the requester stopped waiting: the worker finishes it
    std::atomic<bool> Finishing{false}; // Done, for a requester that looks without the lock
    std::exception_ptr Error;
    std::condition_variable Finished;
};

TEncoderWorker::TEncoderWorker(TBaseDoorlock& ADriver, TLogFile& ALog,
                               std::chrono::seconds ATimeout)
    : Driver(ADriver), Log(ALog), Timeout(ATimeout) {
    if (Timeout.count() > 0) {
        HasThread = true;
        Thread = std::thread([this] { Loop(); });
    }
}

TEncoderWorker::~TEncoderWorker() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    Wake.notify_all();
    if (Thread.joinable())
        Thread.join();
    // A caller's own call still running ends before the driver may go.
    std::unique_lock Lock(Mutex);
    TurnEnded.wait(Lock, [this] { return Turn == NextTurn; });
}

TCardResult TEncoderWorker::RunHere(const TCardCall& Call, const TCardFinish& Finish) {
    // What the request logged so far is in the file before the encoder is called, whatever the
    // call does to the process.
    if (const auto Batch = TLogBatch::Current())
        Batch->Flush();
    {
        std::unique_lock Lock(Mutex);
        const std::uint64_t Mine = NextTurn++;
        TurnEnded.wait(Lock, [&] { return Turn == Mine; });
        RunningHere = true;
        RunningSince = Steady::now();
        RunningSinceWall = Wall::now();
    }
    // The turn passes on however the call ends.
    struct TTurnEnd {
        TEncoderWorker& Worker;
        ~TTurnEnd() {
            {
                std::lock_guard Lock(Worker.Mutex);
                Worker.RunningHere = false;
                Worker.LastOperation = Wall::now();
                ++Worker.Turn;
            }
            Worker.TurnEnded.notify_all();
        }
    };
    TCardResult Result;
    {
        TTurnEnd End{*this};
        Result = Call(Driver);
    }
    if (Finish)
        Finish(Result);
    return Result;
}

void TEncoderWorker::Loop() {
    std::unique_lock Lock(Mutex);
    for (;;) {
        Wake.wait(Lock, [this] { return Stopping || !Queue.empty(); });
        if (Queue.empty())
            return;
        const std::shared_ptr<TJob> Job = Queue.front();
        Queue.pop_front();
        // Without a time-out, callers make their own calls too: this one takes its turn.
        const bool Turns = Timeout.count() == 0;
        if (Turns) {
            const std::uint64_t Mine = NextTurn++;
            TurnEnded.wait(Lock, [&] { return Turn == Mine; });
        }
        Running = Job;
        RunningSince = Steady::now();
        RunningSinceWall = Wall::now();
        Lock.unlock();
        TCardResult Result;
        std::exception_ptr Error;
        try {
            TLogBatch::TJoin Join(Job->Batch);
            Result = Job->Call(Driver);
        } catch (...) {
            Error = std::current_exception();
        }
        Lock.lock();
        Running.reset();
        if (Turns) {
            ++Turn;
            TurnEnded.notify_all();
        }
        LastOperation = Wall::now();
        Job->Done = true;
        Job->Result = Result;
        Job->Error = Error;
        // Last: a requester that sees it reads the result without the lock.
        Job->Finishing.store(true, std::memory_order_release);
        Job->Finished.notify_all();
        if (!Job->Abandoned)
            continue;
        // Nobody waits for this one any more: what it did must not go unsaid.
        Lock.unlock();
        std::string Outcome = Result.Ok ? "成功" : "失败";
        if (Error) {
            try {
                std::rethrow_exception(Error);
            } catch (const std::exception& Raised) {
                Outcome = std::string("出错: ") + Raised.what();
                Result = TCardResult::Failed(TCardFailure::Encoder, Raised.what());
            } catch (...) {
                Result = TCardResult::Failed();
            }
        }
        Log.Write(std::string("编码器迟到的结果: ") + Job->Name + Outcome);
        // Whatever became of the call, what waits for it (a request id) learns it.
        if (Job->Finish) {
            try {
                Job->Finish(Result);
            } catch (const std::exception& Raised) {
                Log.Write(std::string("编码器迟到的结果无法保存: ") + Raised.what());
            }
        }
        Lock.lock();
    }
}

bool TEncoderWorker::Occupied() const {
    return Running || RunningHere || !Queue.empty() || Turn != NextTurn;
}

TCardResult TEncoderWorker::Run(const char* Name, TCardCall Call, TCardFinish Finish, TWait Wait,
                                const TLimits& Limits) {
    const auto Refused = [&](TCardFailure Why) {
        TCardResult Result = TCardResult::Failed(Why);
        if (Finish)
            Finish(Result);
        return Result;
    };
    const bool Budgeted = Limits.Budget.count() > 0 && Wait == TWait::Bounded;
    {
        std::unique_lock Lock(Mutex);
        if (Limits.BusyAtOnce && Occupied()) {
            Lock.unlock();
            Log.Write(std::string("编码器正忙于另一个请求，") + Name + "未执行");
            return Refused(TCardFailure::Busy);
        }
        if (Budgeted && !HasThread && !Stopping) {
            HasThread = true;
            Thread = std::thread([this] { Loop(); });
        }
        if (!HasThread || (Timeout.count() == 0 && !Budgeted)) {
            Lock.unlock();
            return RunHere(Call, Finish);
        }
    }
    auto Job = std::make_shared<TJob>();
    Job->Name = Name;
    // What the request logged so far is in the file before the encoder is called, whatever the
    // call does to the process.
    Job->Batch = TLogBatch::Current();
    if (Job->Batch)
        Job->Batch->Flush();
    Job->Call = std::move(Call);
    Job->Finish = Finish;
    const bool Bounded = (Timeout.count() > 0 || Budgeted) && Wait == TWait::Bounded;
    // The shorter of the worker's time-out and the caller's budget.
    const std::chrono::milliseconds Limit =
        Timeout.count() == 0 ? Limits.Budget
        : Budgeted           ? std::min<std::chrono::milliseconds>(Timeout, Limits.Budget)
                             : std::chrono::milliseconds(Timeout);
    std::unique_lock Lock(Mutex);
    if (Bounded && Running && Steady::now() - RunningSince >= Limit) {
        Lock.unlock();
        Log.Write(std::string("编码器正被一个没有应答的操作占用，") + Name + "未执行");
        return Refused(TCardFailure::Busy);
    }
    Queue.push_back(Job);
    // Woken after the lock is let go, the worker never wakes only to wait for it.
    Lock.unlock();
    Wake.notify_one();
    const auto IsDone = [&Job] { return Job->Done; };
    // A card operation takes a fraction of a millisecond: looking again for a while costs less
    // than being woken, which a request would otherwise pay on top of the handover. The looks
    // touch neither the lock nor the scheduler, and the clock only now and then (reading it was
    // most of the looking); then the request sleeps until the worker wakes it.
    const auto Start = Steady::now();
    for (unsigned Looks = 1; !Job->Finishing.load(std::memory_order_acquire); ++Looks) {
        CpuRelax();
        if (Looks % 64 == 0 && Steady::now() - Start >= std::chrono::microseconds(100))
            break;
    }
    // Seen finished while looking: the result was written before the mark, the lock is not
    // needed (the worker may still hold it, telling waiters that are not there).
    if (!Job->Finishing.load(std::memory_order_acquire)) {
        Lock.lock();
        if (!Bounded) {
            Job->Finished.wait(Lock, IsDone);
        } else if (!Job->Finished.wait_for(Lock, Limit, IsDone)) {
            if (const auto Queued = std::find(Queue.begin(), Queue.end(), Job);
                Queued != Queue.end()) {
                Queue.erase(Queued);
                Lock.unlock();
                Log.Write(std::string("编码器正忙于另一个请求，") + Name + "未执行");
                return Refused(TCardFailure::Busy);
            }
            Job->Abandoned = true;
            Lock.unlock();
            const auto Ms = Limit.count();
            Log.Write(std::string(Name) + "失败: 编码器在 " +
                      (Ms % 1000 == 0 ? std::to_string(Ms / 1000) + " 秒"
                                      : std::to_string(Ms) + " 毫秒") +
                      "内没有应答");
            return TCardResult::Failed(TCardFailure::Timeout);
        }
    }
    if (Lock.owns_lock())
        Lock.unlock();
    if (Job->Error)
        std::rethrow_exception(Job->Error);
    if (Job->Finish)
        Job->Finish(Job->Result);
    return Job->Result;
}

TEncoderStatus TEncoderWorker::Status() const {
    TEncoderStatus Status = Driver.Status();
    std::lock_guard Lock(Mutex);
    Status.LastOperation = LastOperation;
    if (Running || RunningHere) {
        const bool Hung = Timeout.count() > 0 && Steady::now() - RunningSince >= Timeout;
        Status.State = Hung ? TEncoderStatus::TState::Hung : TEncoderStatus::TState::Busy;
        Status.Since = RunningSinceWall;
    }
    return Status;
}

void TEncoderWorker::ShowOptionDialog() {
    Driver.ShowOptionDialog();
}

bool TEncoderWorker::Initialize() {
    return Run("初始化编码器", [](TBaseDoorlock& D) { return TCardResult::From(D.Initialize()); },
               {})
        .Ok;
}

void TEncoderWorker::Beep() {
    Run("Beep",
        [](TBaseDoorlock& D) {
            D.Beep();
            return TCardResult::Success();
        },
        {});
}

bool TEncoderWorker::Finalize() {
    // Closing waits for a running call, however long: the library is freed only after it.
    return Run(
               "关闭编码器", [](TBaseDoorlock& D) { return TCardResult::From(D.Finalize()); }, {},
               TWait::Unbounded)
        .Ok;
}

TCardResult TEncoderWorker::IssueCard(const std::string& RegisterId,
                                      const std::string& RoomBuildingCode,
                                      const std::string& RoomFloorCode, const std::string& RoomNo,
                                      const std::string& GuestName, TDateTime StartTime,
                                      TDateTime StartTime2, TDateTime EndTime, TDateTime EndTime2,
                                      bool IsCopy) {
    // Copies: a call that outlives its request must not reach into the request's variables.
    return Run("发卡",
               [=](TBaseDoorlock& D) {
                   return D.IssueCard(RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo,
                                      GuestName, StartTime, StartTime2, EndTime, EndTime2, IsCopy);
               },
               {});
}

TCardResult TEncoderWorker::ReadCard() {
    return Run("读卡", [](TBaseDoorlock& D) { return D.ReadCard(); }, {});
}

TCardResult TEncoderWorker::EraseCard() {
    return Run("销卡", [](TBaseDoorlock& D) { return D.EraseCard(); }, {});
}

TCardResult TEncoderWorker::ReadCardId() {
    return Run("读卡号", [](TBaseDoorlock& D) { return D.ReadCardId(); }, {});
}

TCardResult TEncoderWorker::Operate(const char* Name, const TCardCall& Call,
                                    const TCardFinish& Finish) {
    return Run(Name, Call, Finish);
}

TCardResult TEncoderWorker::OperateWithin(const char* Name, const TCardCall& Call,
                                          const TCardFinish& Finish, const TLimits& Limits) {
    return Run(Name, Call, Finish, TWait::Bounded, Limits);
}

/*
 * Runs one thread that registers this desk's encoder on the shared ledger and works off the key
 * jobs waiting for it. Run alternates between Serve, which beats when due and takes jobs until
 * none is left, and a short wait for a wake-up. RunJob makes the key on a second thread while the
 * first keeps the job held, so calls on the TKeyJobs object stay on one thread. Stop and Linked
 * are guarded by Mutex and announced through Changed.
 */
#include "service/DeskJobs.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "handlers/RequestCounts.h"
#include "link/KeyAnswer.h"
#include "link/KeyMaker.h"
#include "link/KeyRead.h"
#include "link/KeyRecord.h"
#include "service/KeyLinkServe.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/ledger/KeyJobs.h"

#include <unistd.h>

namespace {

constexpr auto BeatEvery = std::chrono::seconds(4); // seen well within the link's 15 s
constexpr auto HoldEvery = std::chrono::seconds(2);
constexpr auto LookEvery = std::chrono::milliseconds(500); // for a stop, between wake-ups

// With no encoder object the state is that of a freshly made TBaseDoorlock, so the ledger still
// gets a word for this desk.
const char* EncoderWords(TBaseDoorlock* Doorlock) {
    switch ((Doorlock ? Doorlock->Status() : TBaseDoorlock().Status()).State) {
    case TEncoderStatus::TState::Ready:
        return "ready";
    case TEncoderStatus::TState::Busy:
        return "busy";
    case TEncoderStatus::TState::Hung:
        return "hung";
    case TEncoderStatus::TState::NotInitialised:
        break;
    }
    return "not-initialised";
}

std::string HostName() {
    // Zero-filled and filled to at most 255 bytes, so the name is terminated even when it is cut
    // short.
    char Name[256] = {};
    ::gethostname(Name, sizeof Name - 1);
    return Name;
}

} // namespace

TDeskJobs::TDeskJobs(TDoorlockRecordManager& AStore, const TSysOption& AOptions,
                     TBaseDoorlock* ADoorlock, TLogFile& ALog, std::function<std::string()> AReport)
    : Store(AStore), Options(AOptions), Doorlock(ADoorlock), Log(ALog), Report(std::move(AReport)),
      Computer(HostName()), Thread([this] { Run(); }) {}

// Stop is set under Mutex so that a waiter that has just tested its condition cannot miss the
// notification. Ended is a separate atomic because the key maker polls it from its own thread
// without that lock. The join then waits for a job in progress.
TDeskJobs::~TDeskJobs() {
    {
        std::lock_guard Lock(Mutex);
        Stop = true;
    }
    Ended = true;
    Changed.notify_all();
    Thread.join();
}

// A stop also ends the wait, so the result may be nullopt before Within has passed.
std::optional<bool> TDeskJobs::HotelLink(std::chrono::milliseconds Within) {
    std::unique_lock Lock(Mutex);
    Changed.wait_for(Lock, Within, [this] { return Linked.has_value() || Stop; });
    return Linked;
}

bool TDeskJobs::Stopping() {
    std::lock_guard Lock(Mutex);
    return Stop;
}

void TDeskJobs::Run() {
    TKeyJobs Jobs([this] { return Store.LedgerConnection(); });
    Jobs.Listen("velahostra_jobs_" + std::to_string(Options.EncoderNo));
    // Due at once: the first pass registers the encoder and finds out whether there is a hotel
    // link.
    auto NextBeat = std::chrono::steady_clock::now();
    bool Woken = true; // a job may wait: looked for at the start, on a wake-up, after a fault
    while (!Stopping()) {
        try {
            Serve(Jobs, NextBeat, Woken);
            if (!LastProblem.empty()) {
                Log.Write("酒店钥匙接口：发卡器 " + std::to_string(Options.EncoderNo) +
                          " 重新在共享房间记录服务器上登记");
                LastProblem.clear();
            }
            // Changed does not interrupt this wait, so it is cut to LookEvery and a stop is
            // noticed within about half a second.
            Woken =
                Jobs.Await(std::min(NextBeat, std::chrono::steady_clock::now() + LookEvery)) > 0;
        } catch (const ELedgerError& Error) {
            if (Error.Fault == TLedgerFault::Stopped)
                return;
            if (Error.State == "42883") { // a ledger prepared by an older setup
                Log.Write("共享房间记录服务器上没有酒店钥匙接口（用本版本的 velahostra-setup "
                          "--prepare-ledger 准备）；本机不接酒店钥匙接口的任务");
                // False rather than nullopt: the ledger did answer, so callers of HotelLink need
                // not wait out their time. The thread ends here and does not ask again until a new
                // TDeskJobs is made.
                std::lock_guard Lock(Mutex);
                Linked = false;
                Changed.notify_all();
                return;
            }
            // The text is logged only when it differs from the last one, so a long outage gives
            // one line; a pass that succeeds clears it and logs the return.
            if (Error.what() != LastProblem)
                Log.Write(std::string("酒店钥匙接口：发卡器 ") + std::to_string(Options.EncoderNo) +
                          " 无法在共享房间记录服务器上登记或取任务：" + Error.what() +
                          "；每 3 秒重试");
            LastProblem = Error.what();
            Store.LedgerAnswered(false);
            // A wake-up sent while the connection was down is not delivered later, so the next
            // pass must look for jobs unasked.
            Woken = true;
            NextBeat = std::chrono::steady_clock::now() + BeatEvery;
            // Waiting on Changed instead of sleeping lets the destructor cut the pause short.
            std::unique_lock Lock(Mutex);
            Changed.wait_for(Lock, BeatEvery, [this] { return Stop; });
        } catch (const std::exception& Error) {
            Log.Write(std::string("酒店钥匙接口出错：") + Error.what());
            Woken = true;
            std::unique_lock Lock(Mutex);
            Changed.wait_for(Lock, BeatEvery, [this] { return Stop; });
        }
    }
}

void TDeskJobs::Beat(TKeyJobs& Jobs) {
    if (Report) {
        // The same report as last time costs the server a time stamp, not the report again.
        const std::string Now = Report();
        const bool Same = Now == LastReport;
        LastReport.clear(); // kept again only once the server has it
        // A false result to the bare time stamp is followed by the report in full. If either call
        // throws, LastReport stays empty, so the next beat sends the full text unless the report
        // itself is empty.
        if (!Jobs.Beat(Options.EncoderNo, EncoderWords(Doorlock), Computer,
                       Same ? std::nullopt : std::optional(Now)))
            Jobs.Beat(Options.EncoderNo, EncoderWords(Doorlock), Computer, Now);
        LastReport = Now;
    } else
        Jobs.EncoderSeen(Options.EncoderNo, EncoderWords(Doorlock));
    // The ledger answered: the store's watch need not ask it again meanwhile.
    Store.LedgerAnswered(true);
}

void TDeskJobs::Serve(TKeyJobs& Jobs, std::chrono::steady_clock::time_point& NextBeat, bool Woken) {
    if (std::chrono::steady_clock::now() >= NextBeat) {
        // A new connection looks at once (Run); besides, once a minute, whatever happened.
        if (++Beats % 15 == 0)
            Woken = true;
        Beat(Jobs);
        // Counted from the end of the beat, so a slow ledger is not met with several beats in a
        // row.
        NextBeat = std::chrono::steady_clock::now() + BeatEvery;
        bool First = false;
        {
            std::lock_guard Lock(Mutex);
            // Asked only until the first answer; Linked keeps that value for the life of the
            // object. The query itself runs outside the lock, so HotelLink callers and the
            // destructor are not blocked by the ledger.
            First = !Linked.has_value();
        }
        if (First) {
            const bool Has = Jobs.HotelLink();
            std::lock_guard Lock(Mutex);
            Linked = Has;
            Changed.notify_all();
        }
    }
    // No statement without a reason to look: an idle desk costs the server its beats alone.
    while (Woken && !Stopping())
        if (const auto Job = Jobs.Take(Options.EncoderNo))
            RunJob(Jobs, Job->Id, Job->Request);
        else
            return;
}

void TDeskJobs::RunJob(TKeyJobs& Jobs, std::int64_t Id, const std::string& Request) {
    // A request of 10 characters gives the 8 between the two frame characters.
    const std::string_view Body = std::string_view(Request).substr(
        1, Request.size() >= 2 ? Request.size() - 2 : 0); // STX … ETX
    const auto Record = KeyRecord::Parse(Body);
    Log.Write("酒店钥匙接口任务 " + std::to_string(Id) + ": " +
              (Request.size() > 1 ? Request.substr(1) : Request));
    KeyRecord::TRecord Answer;
    std::mutex Done;
    std::condition_variable Finished;
    bool Made = false;
    // The key is made on its own thread because writing a card can outlast the job's hold, which
    // this thread must go on renewing. The lambda refers to locals of this method, so the thread
    // has to be joined before they go.
    std::thread Maker([&] {
        KeyRecord::TRecord Made_;
        try {
            if (!Record)
                Made_ = KeyAnswer({"KR", {}, {}}, "UR", "请求无法读取", {});
            else {
                RequestCounts.Request(Record->Type);
                auto Settings = TKeyMaker::FromOptions(Options);
                Settings.Ended = [this] { return Ended.load(); };
                TKeyMaker Keys(
                    Store, Options, Doorlock, [this](const std::string& Line) { Log.Write(Line); },
                    Settings);
                // KD deletes, KZ reads, and every other type is taken as a request to make a key.
                Made_ = Record->Type == "KD"   ? Keys.Delete(*Record)
                        : Record->Type == "KZ" ? Keys.Read(*Record)
                                               : Keys.Make(*Record);
                NoteKeyAnswer(*Record, Made_, Log);
            }
        } catch (const std::exception& Failure) {
            // An exception leaving a thread's function would end the process, so a failure becomes
            // a UR answer. A KZ request gets the refusal in the form of a read answer; an
            // unreadable one is answered as if it were KR.
            Log.Write(std::string("钥匙请求执行出错: ") + Failure.what());
            const KeyRecord::TRecord Asked = Record.value_or(KeyRecord::TRecord{"KR", {}, {}});
            Made_ = Asked.Type == "KZ" ? KeyReadRefusal(Asked, "UR", "请求无法执行")
                                       : KeyAnswer(Asked, "UR", "请求无法执行", {});
        }
        std::lock_guard Lock(Done);
        Answer = std::move(Made_);
        Made = true;
        Finished.notify_all();
    });
    // The job stays this desk's while the key is made; the encoder stays alive too.
    auto NextBeat = std::chrono::steady_clock::now() + BeatEvery;
    for (;;) {
        {
            std::unique_lock Lock(Done);
            if (Finished.wait_for(Lock, HoldEvery, [&] { return Made; }))
                break;
        }
        try {
            // A failed renewal is only logged: the card may be half written, so the work goes on
            // and the ledger decides later whether it still takes the answer.
            Jobs.Hold(Id);
            if (std::chrono::steady_clock::now() >= NextBeat) {
                Beat(Jobs);
                NextBeat = std::chrono::steady_clock::now() + BeatEvery;
            }
        } catch (const ELedgerError& Error) {
            Log.Write(std::string("酒店钥匙接口任务 ") + std::to_string(Id) + " 无法续期：" +
                      Error.what());
        }
    }
    Maker.join();
    const std::string Words = KeyRecord::Encode(Answer);
    Log.Write("酒店钥匙接口任务 " + std::to_string(Id) + " 应答: " + Words.substr(1));
    // The link waits for it: a lost connection is tried again on a new one.
    for (int Tries = 0; Tries < 3; ++Tries) {
        try {
            if (!Jobs.Answer(Id, Words))
                Log.Write("酒店钥匙接口任务 " + std::to_string(Id) +
                          " 的应答未被接受：任务已由钥匙接口按中断应答");
            return;
        } catch (const ELedgerError& Error) {
            if (Error.Fault != TLedgerFault::Lost && Error.Fault != TLedgerFault::Unreachable &&
                Error.Fault != TLedgerFault::TimedOut)
                throw;
            Log.Write(std::string("酒店钥匙接口任务 ") + std::to_string(Id) + " 的应答无法写入：" +
                      Error.what());
        }
    }
}

/*
 * Clears guest data from old issue records and deletes old day logs, on a background thread that
 * makes one pass at start and another 24 hours after each pass ends. A pass works through the
 * store in small batches, then the records still waiting, then the log directory. Mutex guards the
 * stop flag, which the destructor sets before it joins the thread.
 */
#include "store/RecordRetention.h"

#include "config/LogFileUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/StoredTime.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int Batch = 500;
constexpr auto BetweenBatches = std::chrono::milliseconds(50);

} // namespace

TRecordRetention::TRecordRetention(TDoorlockRecordManager& AStore, TLogFile& ALog,
                                   std::string ALogDir, int ADays)
    : Store(AStore), Log(ALog), LogDir(std::move(ALogDir)), Days(ADays) {}

TRecordRetention::~TRecordRetention() {
    {
        // Set under Mutex so the thread cannot miss the wake-up between testing Stopping and going
        // to sleep.
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    Wake.notify_all();
    if (Thread.joinable())
        Thread.join();
}

void TRecordRetention::Start() {
    Thread = std::thread([this] {
        std::unique_lock Lock(Mutex);
        while (!Stopping) {
            // RunOnce locks Mutex itself, so holding it here would deadlock.
            Lock.unlock();
            RunOnce(DateTime::Now());
            Lock.lock();
            Wake.wait_for(Lock, std::chrono::hours(24), [this] { return Stopping; });
        }
    });
}

TRecordRetention::TPass TRecordRetention::RunOnce(TDateTime Now) {
    TPass Done;
    const std::string Before = StoredTime::Format(Now - std::max(Days, 0));
    try {
        // The ledger applies its own days; a local file only with a period of the desk's.
        if (Days > 0 || Store.Shared()) {
            // Starts at Batch to enter the loop; a short batch ends it. With 1200 records the
            // calls return 500, 500 and 200, then it stops.
            for (int Forgotten = Batch; Forgotten == Batch;) {
                {
                    std::lock_guard Lock(Mutex);
                    if (Stopping)
                        break;
                }
                Forgotten = Store.ForgetGuests(Before, Batch);
                Done.Records += Forgotten;
                std::this_thread::sleep_for(BetweenBatches);
            }
        }
        if (Days > 0)
            Done.Waiting = Store.ForgetWaitingGuests(Before);
    } catch (const std::exception& Error) {
        // Counts reached before the error are kept, and old logs are still deleted below.
        Log.Write(std::string("清除过期客人资料时出错，明天再试：") + Error.what());
    }
    if (Days > 0)
        Done.Logs = DeleteOldLogs(Now);
    if (Done.Records + Done.Waiting + Done.Logs > 0)
        Log.Write("已清除离店超过保留期的 " + std::to_string(Done.Records + Done.Waiting) +
                  " 条发卡记录中的客人姓名与登记号，删除 " + std::to_string(Done.Logs) +
                  " 个超过 " + std::to_string(Days) + " 天的日志文件");
    return Done;
}

int TRecordRetention::DeleteOldLogs(TDateTime Now) {
    // Day logs are named yyyymmdd.LOG; one of a day before the period is deleted (a regular file
    // only: unlink never follows a link, and nothing else under such a name is touched).
    const int Oldest = std::stoi(DateTime::Format("yyyymmdd", Now - Days));
    int Deleted = 0;
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(LogDir, Error)) {
        const std::string Name = Entry.path().filename().string();
        int Day = 0;
        // The length test comes first, so eight characters are there to parse. With Oldest
        // 20300110, 20300109.LOG goes and 20300110.LOG stays.
        if (Name.size() != 12 || Name.substr(8) != ".LOG" ||
            std::from_chars(Name.data(), Name.data() + 8, Day).ptr != Name.data() + 8 ||
            Day >= Oldest)
            continue;
        struct stat Info {};
        if (::lstat(Entry.path().c_str(), &Info) == 0 && S_ISREG(Info.st_mode) &&
            ::unlink(Entry.path().c_str()) == 0)
            ++Deleted;
    }
    return Deleted;
}

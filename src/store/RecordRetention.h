#pragma once

#include "platform/DateTime.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TDoorlockRecordManager;
class TLogFile;

// Lets personal data go after the hotel's retention period: at start and once a day, the guest
// names and registration ids of stays that ended more than Days ago (in small batches with a
// pause between, so a card never waits behind it), this desk's outbox likewise, and day logs
// older than that (they hold whole requests). On the shared ledger the ledger's own days decide
// for its records; Days then governs only this desk's outbox and logs (0: neither).
class TRecordRetention {
public:
    TRecordRetention(TDoorlockRecordManager& Store, TLogFile& Log, std::string LogDir, int Days);
    // Stops the daily thread (Start) and waits for it.
    ~TRecordRetention();
    TRecordRetention(const TRecordRetention&) = delete;
    TRecordRetention& operator=(const TRecordRetention&) = delete;

    // Runs a pass now and then every day, on a thread of its own.
    void Start();

    struct TPass {
        int Records = 0, Waiting = 0, Logs = 0;
    };
    // One pass as of Now; logged when it let anything go.
    TPass RunOnce(TDateTime Now);

private:
    int DeleteOldLogs(TDateTime Now);

    TDoorlockRecordManager& Store;
    TLogFile& Log;
    const std::string LogDir;
    const int Days;
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopping = false;
    std::thread Thread;
};

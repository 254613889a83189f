#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TKeyJobs;
class TLogFile;
class TSysOption;

// A desk's part in the hotel link: its encoder registered on the ledger and kept alive (every
// 3 s, with its state), woken by the ledger for its encoder's jobs, each key made by the same
// path as the desk's own link (records, outbox, safe repeats) and answered on the ledger; a job is
// held, renewed every 2 s, while its key is made.
class TDeskJobs {
public:
    // Report: the desk's state for hotel IT's page (its Status answer), sent as it says it is
    // alive.
    TDeskJobs(TDoorlockRecordManager& Store, const TSysOption& Options, TBaseDoorlock* Doorlock,
              TLogFile& Log, std::function<std::string()> Report);
    // Stops: a key being made is finished and answered first.
    ~TDeskJobs();
    TDeskJobs(const TDeskJobs&) = delete;
    TDeskJobs& operator=(const TDeskJobs&) = delete;

    // Whether the ledger has a hotel link, once the desk has heard from the ledger (waiting up to
    // Within for that); nullopt when it has not.
    std::optional<bool> HotelLink(std::chrono::milliseconds Within);

private:
    void Run();
    // One pass: alive, then every job waiting for this encoder.
    void Serve(TKeyJobs& Jobs, std::chrono::steady_clock::time_point& NextBeat, bool Woken);
    void Beat(TKeyJobs& Jobs);
    void RunJob(TKeyJobs& Jobs, std::int64_t Id, const std::string& Request);
    bool Stopping();

    TDoorlockRecordManager& Store;
    const TSysOption& Options;
    TBaseDoorlock* Doorlock;
    TLogFile& Log;
    const std::function<std::string()> Report;
    const std::string Computer;
    std::string LastReport;  // the report the server last took (the job thread's own)
    unsigned Beats = 0;      // so far, the job thread's own
    std::string LastProblem; // the ledger's last refusal, logged once until it changes

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stop = false;
    std::optional<bool> Linked;
    std::atomic<bool> Ended{false};
    std::thread Thread; // last: starts once everything above exists
};

#pragma once

#include "service/KeyLinkServe.h"
#include "service/StatusPage.h"
#include "store/ledger/KeyJobs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

class TLedgerConnection;
class TLogFile;
class TSysOption;

// The hotel's one key link (velahostra-link), on the shared ledger: it holds the lease on the
// PMS's connection (only one link serves the PMS at a time) and answers each key request with a
// job for the desk of its encoder — routed by KC, else by WS through the workstation map — and
// that desk's answer. No request waits for a desk that is gone: an encoder not seen for 15 s is
// answered RY at once, a desk that stops holding its job has it answered UR, the ledger
// unreachable is answered RY.
class THotelLink {
public:
    // Held: called (on the lease's thread) when the lease is taken (true) or lost (false).
    using THeld = std::function<void(THotelLink&, bool)>;
    // Dir: the link's state directory, which names it (with the host) among links: a link started
    // again takes its own lease back at once; another waits for it to run out.
    THotelLink(const TSysOption& Options, TLogFile& Log, std::string ConnInfo,
               const std::string& Dir, THeld Held);
    // Ends the lease (released) and the threads.
    ~THotelLink();
    THotelLink(const THotelLink&) = delete;
    THotelLink& operator=(const THotelLink&) = delete;

    // What answers the link's key records, for ServeKeyRecords; each answer is counted in Stats.
    TKeyWork Work();
    TKeyAnswerStats& Stats() { return Answers_; }
    // Every desk's newest report, read on a connection of their own.
    std::vector<TKeyJobs::TDeskReport> DeskReports();
    // The ledger's servers as the link's connection string lists them (host:port), and which
    // one the reports were read from (empty: none yet).
    std::vector<std::string> LedgerServers() const;
    std::string LedgerServer();

private:
    std::unique_ptr<TLedgerConnection> Connect();
    void HoldLease();
    void HearAnswers();
    KeyRecord::TRecord Answer(const KeyRecord::TRecord& Record, TKeyJobKind Kind,
                              const std::atomic<bool>& Ended);
    // The encoder a request goes to, or the refusal's reason.
    std::variant<int, std::string> Route(const KeyRecord::TRecord& Record);

    const TSysOption& Options;
    TLogFile& Log;
    const std::string ConnInfo;
    const THeld Held;
    const std::string Who; // this link among others: host and state directory

    std::mutex JobsMutex; // the statements' connection, one at a time
    std::unique_ptr<TKeyJobs> Jobs;
    std::mutex ReportsMutex;
    std::unique_ptr<TKeyJobs> Reports;
    TKeyAnswerStats Answers_;

    std::mutex Mutex;
    std::condition_variable Changed;
    bool Stopping = false;
    std::uint64_t Answers = 0;   // wake-ups heard: a job may have its answer
    int AbortPipe[2] = {-1, -1}; // readable once stopping: ends every wait on the ledger
    std::thread Lease, Hearing;  // last: start once everything above exists
};

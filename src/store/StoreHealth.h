#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ELedgerError;
class TLogFile;

// How the record store's newest operation went, kept in memory for the status request and the
// window: they read it without waiting for a file or a server. On the shared ledger also whether
// the server answers, since when not, and why; a change wakes the replay (OnChange), which
// watches the server while it is away. Failures are logged here. Every call may come from any
// thread.
class TStoreHealth {
public:
    TStoreHealth(bool ALedger, TLogFile& ALog) : Ledger(ALedger), LogFile(ALog) {}
    // What to wake when the ledger goes away or comes back (the replay); set once, before use.
    void OnChange(std::function<void()> Wake) { WakeReplay = std::move(Wake); }

    struct TStatus {
        bool Ok = true;
        std::string Error; // the newest operation's failure
        // The shared ledger only: whether its server answered the newest call, since when it
        // has not, why (a short code such as "unreachable"; for people the fault and server in a
        // few words, and the whole message).
        bool LedgerReachable = true;
        std::chrono::system_clock::time_point LedgerDownSince{};
        std::string LedgerReason, LedgerHeadline, LedgerMessage;
    };
    TStatus Status() const;

    // An operation succeeded. On the ledger its answer (a request's or the replay's) ends the
    // failure; a ledger back after an outage is said in the log.
    void Answered();
    // A store operation failed: logs Error followed by Then, and keeps it as the newest failure.
    void Failed(const std::exception& Error, const std::string& Then = "");
    // Opening failed: kept, not logged (start-up logs it).
    void OpenFailed(const std::exception& Error);
    // The replay found the ledger away: kept as the ledger's state (not as a store operation's);
    // LogChange: logged when it differs from the one before.
    void LedgerFailed(const std::exception& Error, bool LogChange);

    // True while the ledger is known to be away.
    bool Down() const;
    // While a server that does not answer is the reason it is away: that failure (requests then
    // leave the server to the replay rather than each wait for it); else null.
    std::shared_ptr<const ELedgerError> Silent() const;
    // The ledger's fault and server in a few words.
    std::string Headline() const;
    // Once an outage: true the first time it is asked while the ledger is down (an outage's use
    // of the outbox is said in the log once).
    bool FirstDeferral();
    // The outbox's use during this outage is in the log already.
    void DeferralSaid();

private:
    struct TChange {
        bool WentDown = false; // the ledger was reachable until now
        bool Changed = false;  // another failure than the one before
    };
    TChange Keep(const std::exception& Error, bool StoreOperation);
    void Wake() const;

    const bool Ledger;
    TLogFile& LogFile;
    std::function<void()> WakeReplay;
    mutable std::mutex Mutex;
    std::string LastError;
    bool Reachable = true;
    bool DeferSaid = false;
    std::shared_ptr<const ELedgerError> DownError; // the failure that made it unreachable
    std::chrono::system_clock::time_point DownSince{};
    std::string DownReason, DownHeadline, DownMessage;
};

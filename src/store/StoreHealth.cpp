/*
 * Tracks two states under one mutex: the newest store operation's error, and whether the shared
 * ledger answers. Failures go through Keep, which reports what changed so that its callers can log
 * and wake the replay after the lock is released; Answered resets both states. Without a ledger
 * only the operation's error is tracked.
 */
#include "store/StoreHealth.h"

#include "config/LogFileUnit.h"
#include "store/ledger/LedgerConnection.h"

TStoreHealth::TStatus TStoreHealth::Status() const {
    std::lock_guard Lock(Mutex);
    TStatus Out;
    // Independent of LedgerReachable: after LedgerFailed alone, Ok can be true while the ledger is
    // down.
    Out.Ok = LastError.empty();
    Out.Error = LastError;
    Out.LedgerReachable = Reachable;
    if (!Reachable)
        Out.LedgerDownSince = DownSince;
    Out.LedgerReason = DownReason;
    Out.LedgerHeadline = DownHeadline;
    Out.LedgerMessage = DownMessage;
    return Out;
}

void TStoreHealth::Answered() {
    bool Recovered = false;
    {
        std::lock_guard Lock(Mutex);
        LastError.clear();
        if (!Ledger)
            return;
        Recovered = !Reachable;
        Reachable = true;
        DeferSaid = false;
        DownError.reset();
        DownReason.clear();
        DownHeadline.clear();
        DownMessage.clear();
    }
    // Done outside the lock: the mutex is not recursive, so a callback asking this object for its
    // state would otherwise deadlock.
    if (Recovered) {
        LogFile.Write("共享房间记录库已恢复应答");
        Wake();
    }
}

void TStoreHealth::Failed(const std::exception& Error, const std::string& Then) {
    const TChange Change = Keep(Error, true);
    LogFile.Write(Error.what() + Then);
    if (Change.WentDown)
        Wake(); // it watches the server from now on
}

void TStoreHealth::OpenFailed(const std::exception& Error) {
    if (Keep(Error, true).WentDown)
        Wake();
}

void TStoreHealth::LedgerFailed(const std::exception& Error, bool LogChange) {
    const TChange Change = Keep(Error, false);
    if (LogChange && Change.Changed)
        LogFile.Write(Error.what());
    if (Change.WentDown)
        Wake();
}

void TStoreHealth::Wake() const {
    if (WakeReplay)
        WakeReplay();
}

TStoreHealth::TChange TStoreHealth::Keep(const std::exception& Error, bool StoreOperation) {
    std::lock_guard Lock(Mutex);
    if (StoreOperation)
        LastError = Error.what();
    if (!Ledger)
        return {};
    const auto* Fault = dynamic_cast<const ELedgerError*>(&Error);
    TChange Change;
    // Read before Reachable is cleared, so only the first failure of an outage reports WentDown.
    // DownSince is set at that same step: failures at 10:00 and 10:05 leave it at 10:00.
    Change.WentDown = Reachable;
    if (Reachable)
        DownSince = std::chrono::system_clock::now();
    Reachable = false;
    // The error is copied because the caller's exception may be gone when Silent hands it out. An
    // error of another type clears the earlier fault, and Silent then returns null.
    if (Fault)
        DownError = std::make_shared<ELedgerError>(*Fault);
    else
        DownError.reset();
    DownReason = Fault ? ELedgerError::Code(Fault->Fault) : "error";
    DownHeadline = Fault ? Fault->Headline() : "共享房间记录库出错";
    // Compared before the message is overwritten. Answered empties it, so the same failure counts
    // as changed again in the next outage.
    Change.Changed = DownMessage != Error.what();
    DownMessage = Error.what();
    return Change;
}

bool TStoreHealth::Down() const {
    std::lock_guard Lock(Mutex);
    return !Reachable;
}

std::shared_ptr<const ELedgerError> TStoreHealth::Silent() const {
    std::lock_guard Lock(Mutex);
    if (DownError && DownError->Fault == TLedgerFault::TimedOut)
        return DownError;
    return nullptr;
}

std::string TStoreHealth::Headline() const {
    std::lock_guard Lock(Mutex);
    return DownHeadline;
}

// Only reads the flag: the answer stays true until DeferralSaid is called, and Answered makes it
// true again.
bool TStoreHealth::FirstDeferral() {
    std::lock_guard Lock(Mutex);
    return !DeferSaid;
}

void TStoreHealth::DeferralSaid() {
    std::lock_guard Lock(Mutex);
    DeferSaid = true;
}

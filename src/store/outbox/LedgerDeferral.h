#pragma once

#include "store/outbox/LedgerOutbox.h"

#include <exception>
#include <string>

class TLogFile;
class TStoreHealth;

// The outbox policy: a write the shared ledger did not take waits in the desk's outbox, said in
// the log once, and while the ledger is known to be away new writes go there at once (in order,
// without waiting for the server). Without an outbox, a failed write is logged and lost.
class TLedgerDeferral {
public:
    // Outbox may be null (none configured).
    TLedgerDeferral(TLedgerOutbox* AOutbox, TStoreHealth& AHealth, TLogFile& ALog)
        : Outbox(AOutbox), Health(AHealth), LogFile(ALog) {}

    // An entry and its name for the log line ("房间000101的开始时间", "发卡记录").
    struct TItem {
        TLedgerOutbox::TEntry Entry;
        std::string What;
    };
    static TItem RoomTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    static TItem NewRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    static TItem Record(const TIssueRecord& Record);

    // After a failed write: keeps Item in the outbox and says so in one log line with the
    // failure; without an outbox (or when it cannot be written either) logs the failure alone.
    void Defer(const TItem& Item, const std::exception& Error);
    void Defer(const TItem& Item, const std::exception_ptr& Error);
    // While the ledger is known to be down: keeps Item in the outbox at once, without trying the
    // ledger (the replay finds it back, and keeps the order); one log line an outage. False when
    // the ledger is up, there is no outbox, or it cannot take the entry.
    bool WhileDown(const TItem& Item);

private:
    TLedgerOutbox* const Outbox;
    TStoreHealth& Health;
    TLogFile& LogFile;
};

/*
 * Turns ledger writes into outbox entries and keeps the log and the store's health in step with
 * them. A caller builds an item, offers it to WhileDown first, and hands it to Defer if the ledger
 * write it then tried has failed. Both paths end in the outbox's Add, and both tell Health once a
 * deferral has been logged.
 */
#include "store/outbox/LedgerDeferral.h"

#include "config/LogFileUnit.h"
#include "store/StoreHealth.h"

TLedgerDeferral::TItem TLedgerDeferral::RoomTime(const std::string& RoomNo,
                                                 TDateTime LastCheckInTime) {
    return {{0, TLedgerOutbox::TKind::RoomTime, RoomNo, LastCheckInTime, {}},
            "房间" + RoomNo + "的开始时间"};
}

TLedgerDeferral::TItem TLedgerDeferral::NewRoom(const std::string& RoomNo,
                                                TDateTime LastCheckInTime) {
    return {{0, TLedgerOutbox::TKind::NewRoom, RoomNo, LastCheckInTime, {}},
            "房间" + RoomNo + "的开始时间"};
}

// Time stays 0, stored as NULL, because a record carries its own times. Seq 0 is only a filler:
// Add lets SQLite number the entry.
TLedgerDeferral::TItem TLedgerDeferral::Record(const TIssueRecord& Record) {
    return {{0, TLedgerOutbox::TKind::Record, Record.RoomNo, 0, Record}, "发卡记录"};
}

void TLedgerDeferral::Defer(const TItem& Item, const std::exception& Error) {
    if (!Outbox) {
        Health.Failed(Error);
        return;
    }
    try {
        Outbox->Add(Item.Entry);
    } catch (const std::exception& OutboxError) {
        Health.Failed(Error, std::string("；") + Item.What + "无法存入本机待发队列：" +
                                 OutboxError.what());
        return;
    }
    Health.Failed(Error, "；" + Item.What + "已存入本机待发队列，共享房间记录库恢复后补写");
    Health.DeferralSaid();
}

// Error must not be null. Something thrown that is not a std::exception passes through to the
// caller.
void TLedgerDeferral::Defer(const TItem& Item, const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& Raised) {
        Defer(Item, Raised);
    }
}

bool TLedgerDeferral::WhileDown(const TItem& Item) {
    if (!Outbox || !Health.Down())
        return false;
    const std::string Down = Health.Headline();
    // Read before the attempt, while DeferralSaid follows only a successful Add, so a failed one
    // does not use up the outage's line.
    const bool First = Health.FirstDeferral();
    try {
        Outbox->Add(Item.Entry);
    } catch (const std::exception&) {
        return false; // then the ledger is tried after all, and both failures are logged
    }
    // One line an outage (it may have begun at start-up, before any card): the status shows how
    // many wait, and the replay logs how many it wrote.
    if (First) {
        Health.DeferralSaid();
        LogFile.Write(Item.What + "已存入本机待发队列 " + Outbox->FileName() + "（" + Down +
                      "）；共享房间记录库恢复前，首卡的开始时间与发卡记录都存入该队列，恢复后补写");
    }
    return true;
}

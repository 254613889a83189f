/*
 * Moves up to 100 waiting entries per call from the desk's outbox to the shared ledger, oldest
 * first. An entry leaves the queue only once the ledger has taken it, already had it or refused it
 * for good; any other error ends the pass, and the rest keep their order. Health is told how each
 * try at the ledger went, and the result tells the caller whether to come again.
 */
#include "store/outbox/OutboxReplay.h"

#include "config/LogFileUnit.h"
#include "store/StoreHealth.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgRecordStore.h"
#include "store/outbox/LedgerOutbox.h"

namespace {

// Entries replayed per read of the outbox.
constexpr int ReplayBatch = 100;

void Write(TPgRecordStore& Ledger, const TLedgerOutbox::TEntry& Entry) {
    switch (Entry.Kind) {
    case TLedgerOutbox::TKind::RoomTime:
        Ledger.UpdateRoomIfNewer(Entry.RoomNo, Entry.Time);
        break;
    case TLedgerOutbox::TKind::NewRoom:
        Ledger.InsertRoom(Entry.RoomNo, Entry.Time);
        break;
    case TLedgerOutbox::TKind::Record:
        Ledger.AddIssueRecord(Entry.Record);
        break;
    }
}

std::string What(const TLedgerOutbox::TEntry& Entry) {
    if (Entry.Kind == TLedgerOutbox::TKind::Record)
        return "发卡记录（房间" + Entry.RoomNo + "）";
    return "房间" + Entry.RoomNo + "的开始时间";
}

} // namespace

bool ReplayOutbox(TLedgerOutbox& Outbox, TPgRecordStore& Ledger, TStoreHealth& Health,
                  TLogFile& Log, const std::function<void()>& AfterAnswer) {
    std::vector<TLedgerOutbox::TEntry> Entries;
    try {
        Entries = Outbox.Oldest(ReplayBatch);
    } catch (const std::exception& Error) {
        Health.LedgerFailed(Error, true);
        return false;
    }
    if (Entries.empty()) {
        if (!Health.Down())
            return true;
        try {
            Ledger.Open();
        } catch (const std::exception& Error) {
            Health.LedgerFailed(Error, true);
            return false;
        }
        Health.Answered();
        AfterAnswer();
        return true;
    }
    size_t Written = 0;
    for (const auto& Entry : Entries) {
        try {
            try {
                Write(Ledger, Entry);
            } catch (const ELedgerError& Error) {
                if (!Error.ForGood())
                    throw;
                // A unique key broken: it is stored already. Anything else refused for good
                // waits aside, with the server's words, so nothing behind it waits for it.
                if (Error.State != "23505") {
                    Outbox.Refuse(Entry.Seq, Error.what());
                    Log.Write(std::string("本机待发队列中的") + What(Entry) +
                              "被共享房间记录库拒绝，已移入拒收记录（velahostra-setup "
                              "--dead-letters 查看）：" +
                              Error.what());
                    continue;
                }
            }
            // Also reached after 23505. Should the process end between Write and Remove, the entry
            // is sent again by the next pass, and a repeat that breaks a unique key counts as
            // stored.
            Outbox.Remove(Entry.Seq);
        } catch (const std::exception& Error) {
            if (Written > 0)
                Log.Write("本机待发队列中的 " + std::to_string(Written) +
                          " 条已补写到共享房间记录库");
            Health.LedgerFailed(Error, true);
            return false;
        }
        // Refused entries skip this line: of 100 read and 2 refused, the log reports 98 written.
        ++Written;
    }
    Health.Answered();
    AfterAnswer();
    // What was written to the ledger leaves no copy in the outbox's -wal.
    Outbox.Checkpoint();
    std::int64_t Left = 0;
    try {
        Left = Outbox.Count();
    } catch (const std::exception&) {
        // A count that fails is taken as one entry left, so the result is false and another pass
        // follows.
        Left = 1;
    }
    Log.Write("本机待发队列中的 " + std::to_string(Written) + " 条已补写到共享房间记录库" +
              (Left == 0 ? "" : "，还有 " + std::to_string(Left) + " 条"));
    return Left == 0;
}

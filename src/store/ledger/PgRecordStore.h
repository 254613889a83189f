#pragma once

#include "store/RecordStore.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/LedgerSlots.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TLedgerConnection;

// The hotel's shared room ledger and issue records on PostgreSQL, for several desks. Requests on
// different threads use connections of their own (a small pool), so a slow statement holds up
// only its own request. Every wait has a client-side deadline: a silent or stopped server costs
// an operation at most the connect time-out and ClientStatementMilliseconds. A pooled connection
// the server has closed (restart, failover, idle kill) is replaced before a statement runs on
// it, and a statement whose connection broke under it runs once more on a new connection, in a
// form that is safe whether or not the first run took effect. Throws ELedgerError.
class TPgRecordStore : public TRecordStore {
public:
    // ConnInfo: a libpq connection string; Desk: this desk's name for the issue records.
    explicit TPgRecordStore(std::string ConnInfo, std::string Desk = ThisDesk());
    // A ledger whose settings could not be read: every call fails with `setting`, saying Why.
    static std::unique_ptr<TPgRecordStore> Unreadable(std::string Why, std::string Desk);
    ~TPgRecordStore() override;
    TPgRecordStore(const TPgRecordStore&) = delete;
    TPgRecordStore& operator=(const TPgRecordStore&) = delete;

    void Open() override;
    std::optional<TDateTime> RoomTime(const std::string& RoomNo) override;
    TRoomUpdate UpdateRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    // Adds the record once: a record whose RecordKey the ledger holds is not added again.
    void AddIssueRecord(const TIssueRecord& Record) override;
    std::optional<TRequestOutcome> RequestOutcome(const std::string& RequestId) override;
    int InterruptRunning() override;
    std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter) override;
    std::vector<TRoomRow> RoomRows() override;
    TCardRecords CardRecords(const std::string& CardNo) override;
    bool CheckedOut(const std::string& RoomNo) override;
    std::optional<TMappedRoom> MappedRoom(const std::string& PmsRoom) override;
    std::vector<TMappedRoom> RoomMap() override;
    // The sum of the ledger's change counters, asked when a change notice came (heard on a
    // connection kept for LISTEN alone: a pooled connection that hears the server speak unasked
    // is dropped) or a minute passed; on a ledger without counters, the notices heard. nullopt
    // while it cannot listen, or the ledger sends no notices (a schema of an older setup).
    std::optional<std::int64_t> ChangeMark() override;
    // By the ledger's own days (a prepared ledger's velahostra_forget_guests): EndedBefore is
    // not used; 0 on a ledger without that function.
    int ForgetGuests(const std::string& EndedBefore, int Batch) override;

    // Stores the room's time unless the ledger holds a newer one (or the same): how a time kept
    // back while the ledger was away is written later. True when it was stored.
    bool UpdateRoomIfNewer(const std::string& RoomNo, TDateTime LastCheckInTime);

    // A first card's two writes, each done or refused on its own.
    struct TFirstCard {
        TRoomUpdate Room;
        std::exception_ptr RoomError, RecordError;
    };
    // UpdateRoom and AddIssueRecord in one round trip (two commits). Throws when neither is known
    // to have reached the ledger (it could not be reached, or did not answer).
    TFirstCard UpdateRoomAndAddRecord(const std::string& RoomNo, TDateTime LastCheckInTime,
                                      const TIssueRecord& Record);

    // Whether the server answers a statement within Wait (on a kept connection, or a new one).
    // Throws ELedgerError.
    void Ping(std::chrono::milliseconds Wait);

    // Ends every wait at once, now and later (shutdown): operations then fail with Stopped.
    void Abort();
    // True once the ledger was found without the RecordKey column (a schema of an older setup):
    // records are then added without their key.
    bool WithoutRecordKeys() const { return NoRecordKeys; }

    // The host name.
    static std::string ThisDesk();

    // The statement IssueRows sends for Filter (the tests ask the server for its plan).
    struct TStatementText {
        std::string Name, Sql;
        std::vector<TLedgerValue> Values;
    };
    static TStatementText IssueRowsStatement(const TRecordFilter& Filter, bool Ids);

    // A connection for a caller that keeps it (the hotel link's jobs), from this desk's budget.
    std::unique_ptr<TLedgerConnection> Dedicated() { return Connect(); }

private:
    class TLease;

    // A new connection; SlotTaken: the caller holds one of the role's slots for it already.
    std::unique_ptr<TLedgerConnection> Connect(bool SlotTaken = false);
    ELedgerError AllSlotsBusy() const;
    // Read with the outcome column (Ids true) while the ledger has it, else without.
    template <typename TRead> auto WithOutcomes(TRead Read) {
        if (!NoRequestIds) {
            try {
                return Read(true);
            } catch (const ELedgerError& Error) {
                if (Error.Fault != TLedgerFault::NoSchema)
                    throw;
                NoRequestIds = true;
            }
        }
        return Read(false);
    }
    TCardRecords CardRecords(const std::string& CardNo, bool Ids);
    bool CheckedOutWithOutcomes(const std::string& RoomNo);
    std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter, bool Ids);
    // The room map's PMS rooms of the rows' room keys.
    void NamePmsRooms(const std::vector<TIssueRow*>& Rows);

    std::string ConnInfo;  // with the program's defaults
    std::string ReadError; // why the given string cannot be used, if it cannot
    const std::string Desk;
    int AbortFd = -1;
    std::atomic<bool> NoRecordKeys{false};
    std::atomic<bool> NoRequestIds{false};   // the ledger's table has no RequestId, Outcome
    std::atomic<bool> NoFingerprints{false}; // nor a Fingerprint
    std::atomic<bool> NoRecordRooms{false};  // no T_RecordRoom beside the records

    std::mutex Mutex;
    std::vector<std::unique_ptr<TLedgerConnection>> Idle;
    std::shared_ptr<TLedgerSlots> Slots;

    std::mutex ListenMutex;
    std::unique_ptr<TLedgerConnection> Listener;
    bool Counters = false; // the ledger keeps T_RecordsChange
    std::int64_t Mark = 0; // the last answer
    std::chrono::steady_clock::time_point AskedAt;
};

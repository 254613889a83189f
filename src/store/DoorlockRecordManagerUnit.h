#pragma once

#include "platform/DateTime.h"
#include "store/RecordStore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

class TLedgerOutbox;
class TLedgerReplay;
class TLogFile;
class TPgRecordStore;
class TRecordStore;

// The door-lock kind's record store: each room's last check-in time (T_Room) and a row per
// card-issue attempt (T_IssueCardRecord), in Client.mdb or, when RoomStore names one, in the
// hotel's shared PostgreSQL ledger. Every operation catches and logs its own database errors and
// returns its failure value; callers never know which backend they talk to.
class TDoorlockRecordManager {
public:
    explicit TDoorlockRecordManager(TLogFile& Log);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Client.mdb's path; used while RoomStore is empty.
    std::string DatabasePath;
    // [DoorlockOption] RoomStore: a libpq connection string for the shared ledger, or empty.
    // Both are read once, at the first operation or Open.
    std::string RoomStore;
    // The shared ledger only: this desk's name in its issue records (empty: the host name), and
    // the outbox file where first cards' times and records wait while the ledger cannot be
    // written (empty: none; they are then lost, as the failure's log line says). Read once, like
    // RoomStore; entries left by an earlier run are replayed from the start.
    std::string DeskName;
    std::string OutboxPath;

    // Opens the file (never creating it) or connects to the ledger (waiting at most its connect
    // time-out). Throws std::runtime_error with the database's message; start-up logs it. An
    // operation on a store that is not open tries again to open it.
    void Open();

    // 0 when the room has no row, its time is empty, or the lookup fails.
    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    // Changes every row of the room, or adds one when there is none.
    void UpdateRoomCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime);
    // The same with every field of the record (a RequestId, an Outcome); the store makes its key.
    void AddIssueCardRecord(TIssueRecord Record);
    // A first card's room time and its record: UpdateRoomCheckInTime and AddIssueCardRecord, with
    // what each logs and keeps, sent to the shared ledger in one round trip.
    void AddFirstCard(const std::string& RoomNo, TDateTime LastCheckInTime, TIssueRecord Record);
    // What became of the PMS request RequestId at any desk of the store (nullopt: nothing that
    // reached the encoder). Answered is false when the store could not be asked (logged).
    std::optional<TRequestOutcome> RequestOutcome(const std::string& RequestId, bool& Answered);
    // What the records hold of cards made with CardNo; nullopt when they cannot be read (logged).
    std::optional<TCardRecords> CardRecords(const std::string& CardNo);

    // GetLastCheckInTime that tells a failure from a room without a time (failures are logged).
    enum class TLookup { Found, NoTime, Unreadable, Failed };
    struct TRoomLookup {
        TLookup Result;
        TDateTime Time = 0;
    };
    TRoomLookup LookUpRoom(const std::string& RoomNo);
    // True for the shared ledger, whose failures must not become fresh start times.
    bool Shared() const { return !RoomStore.empty(); }

    // How the newest operation went, for the status request; never waits for the database.
    struct TStoreStatus {
        bool Ok = true;
        std::string Error; // the newest operation's failure
        std::string Kind;  // "Client.mdb" or "shared ledger"
        // The shared ledger only: whether its server answered the newest call, since when it
        // has not, why (a short code such as "unreachable"; for people the fault and server in
        // a few words, and the whole message),
        // and how many entries wait in the outbox (-1: the outbox cannot be read).
        bool LedgerReachable = true;
        std::chrono::system_clock::time_point LedgerDownSince{};
        std::string LedgerReason, LedgerHeadline, LedgerMessage;
        std::int64_t Outbox = 0;
    };
    // Reads only what is kept in memory: never waits for a file or a server.
    TStoreStatus Status() const;

    // Ends every wait for the shared ledger at once, now and later (shutdown): what a request
    // still has to write goes to the outbox. Stops the replay.
    void Interrupt();

    // A store of its own on the same file or ledger, for a reader (the records window) that must
    // neither wait for nor hold up the requests.
    std::unique_ptr<TRecordStore> OpenReader() const;

private:
    TRecordStore& Backend();
    void Log(const std::string& Message);
    // Logs Error, followed by Then, as the newest operation's failure.
    void Failed(const std::exception& Error, const std::string& Then = "");
    void Succeeded();
    bool InsertRoomLogged(const std::string& RoomNo, TDateTime LastCheckInTime);
    // After a failed write: keeps Entry in the outbox and says so in one log line with the
    // failure; without an outbox (or when it cannot be written either) logs the failure alone.
    struct TDeferred;
    void Defer(const TDeferred& Entry, const std::exception& Error);
    void Defer(const TDeferred& Entry, const std::exception_ptr& Error);
    // While the ledger is known to be down and its outbox is watched: keeps Entry there at once,
    // without trying the ledger (the replay finds it back, and keeps the order) and without a
    // log line of its own. False when the ledger is up, or the outbox cannot take it.
    bool DeferWhileDown(const TDeferred& Entry);
    static TDeferred RoomDeferred(const std::string& RoomNo, TDateTime LastCheckInTime);
    static TDeferred RecordDeferred(const TIssueRecord& Record);
    // What follows a room time stored, and a record added.
    void RoomUpdated(const std::string& RoomNo, TDateTime LastCheckInTime,
                     const TRecordStore::TRoomUpdate& Update);
    void RecordAdded();
    // One pass of the replay; true when the outbox is empty and the ledger answers.
    bool Replay();
    void LedgerAnswered();
    // Once per run, as soon as the store answers: the ids a run left running are interrupted.
    void SettleInterrupted();
    void WakeReplay();
    // Keeps the ledger's state; LogChange: logs the failure when it differs from the last one.
    void LedgerFailed(const std::exception& Error, bool LogChange);

    TLogFile& LogFile;
    std::once_flag Chosen;
    std::unique_ptr<TRecordStore> Store;
    TPgRecordStore* Ledger = nullptr; // Store, when it is the shared ledger
    std::unique_ptr<TLedgerOutbox> Outbox;
    std::unique_ptr<TLedgerReplay> Replayer; // last: stopped first
    mutable std::mutex StatusMutex;
    std::string LastError;
    bool Reachable = true;
    bool DeferSaid = false;                          // this outage's outbox use is in the log
    std::shared_ptr<const std::exception> DownError; // the failure that made it unreachable
    std::chrono::system_clock::time_point DownSince{};
    std::string DownReason, DownHeadline, DownMessage;
    std::atomic<bool> WarnedNoKeys{false};
    std::atomic<bool> Settled{false};
};

// The program's one store, created at start-up.
extern TDoorlockRecordManager* DoorlockRecordManager;

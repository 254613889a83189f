#pragma once

#include "platform/DateTime.h"
#include "store/RecordStore.h"
#include "store/RememberedRoomMap.h"
#include "store/StoreHealth.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TLedgerConnection;
class TLedgerDeferral;
class TLedgerOutbox;
class TLedgerReplay;
class TLedgerWatch;
class TLogFile;
class TPgRecordStore;

// Where the shared ledger is, when the records are kept there rather than in Client.mdb.
struct TLedgerSettings {
    TLedgerSettings(std::string ARoomStore = {}, std::string ADeskName = {},
                    std::string AOutboxPath = {}, std::string AUnreadable = {},
                    std::string ARoomMapPath = {})
        : RoomStore(std::move(ARoomStore)), DeskName(std::move(ADeskName)),
          OutboxPath(std::move(AOutboxPath)), Unreadable(std::move(AUnreadable)),
          RoomMapPath(std::move(ARoomMapPath)) {}

    // [DoorlockOption] RoomStore: a libpq connection string; empty: Client.mdb.
    std::string RoomStore;
    // This desk's name in the issue records (empty: the host name).
    std::string DeskName;
    // Where first cards' times and records wait while the ledger cannot be written (empty: no
    // outbox; they are then lost, as the failure's log line says). Entries left by an earlier run
    // are replayed from the start.
    std::string OutboxPath;
    // On a desk set up for a ledger whose settings could not be read: why. The store is then the
    // ledger, failing with `setting`, never a stale Client.mdb.
    std::string Unreadable;
    // Where the room map last read from the ledger is kept, for a start during an outage (empty:
    // in memory only).
    std::string RoomMapPath;

    bool Shared() const { return !RoomStore.empty() || !Unreadable.empty(); }
};

// A store of its own of the configured kind, for a reader (the records window) that must neither
// wait for nor hold up the requests.
std::unique_ptr<TRecordStore> OpenRecordStore(const std::string& DatabasePath,
                                              const TLedgerSettings& Ledger);

// The door-lock kind's record store: each room's last check-in time (T_Room) and a row per
// card-issue attempt (T_IssueCardRecord), in Client.mdb or, when the settings name one, in the
// hotel's shared PostgreSQL ledger. Every operation catches and logs its own database errors and
// returns its failure value; callers never know which backend they talk to. On the ledger, a
// write it does not take waits in the outbox (TLedgerDeferral) and the replay thread writes it
// later (ReplayOutbox); what the status shows is kept by TStoreHealth.
class TDoorlockRecordManager {
public:
    TDoorlockRecordManager(TLogFile& Log, std::string ADatabasePath, TLedgerSettings ALedger = {});
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Client.mdb's path; used unless the settings name a ledger.
    const std::string DatabasePath;
    const TLedgerSettings LedgerSettings;

    // Opens the file (never creating it) or connects to the ledger (waiting at most its connect
    // time-out). Throws std::runtime_error with the database's message; start-up logs it. An
    // operation on a store that is not open tries again to open it. Once the store answers, the
    // PMS requests an earlier run left mid-write become interrupted.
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
    // The lock's room for a PMS room number (the room map); Answered is false when the store could
    // not be asked (logged). While it cannot, a room of the map as this desk last read it whole
    // (with a key, at most once a minute) is answered from that copy (logged).
    std::optional<TMappedRoom> MappedRoom(const std::string& PmsRoom, bool& Answered);
    // Whether the store keeps a record's outcome (false too when it cannot be asked, logged).
    bool KeepsOutcomes();
    // Whether the room's stay ended with a check-out after its newest first card; nullopt when the
    // store cannot tell now (logged).
    std::optional<bool> CheckedOut(const std::string& RoomNo);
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
    bool Shared() const { return LedgerSettings.Shared(); }
    // A connection of its own to the shared ledger, from this desk's budget; null without one.
    std::unique_ptr<TLedgerConnection> LedgerConnection();

    // How the newest operation went, for the status request and the window.
    struct TStoreStatus : TStoreHealth::TStatus {
        std::string Kind; // "Client.mdb" or "shared ledger"
        // The shared ledger only: how many entries wait in the outbox (-1: it cannot be read),
        // and how many the ledger refused for good (its dead letters).
        std::int64_t Outbox = 0;
        std::int64_t Refused = 0;
        // When the oldest entry waiting was made (the epoch when none waits).
        std::chrono::system_clock::time_point OutboxSince{};
    };
    // Reads only what is kept in memory: never waits for a file or a server.
    TStoreStatus Status() const;

    // Another connection of this desk (the hotel link's beat) just had an answer from the ledger
    // (Answered) or none: the idle desk's watch skips its own question while the beats answer,
    // and asks at its next look once one did not.
    void LedgerAnswered(bool Answered);

    // Ends every wait for the shared ledger at once, now and later (shutdown): what a request
    // still has to write goes to the outbox. Stops the replay.
    void Interrupt();

    // A store of its own on the same file or ledger, for a reader (the records window).
    std::unique_ptr<TRecordStore> OpenReader() const;

    // Retention: one batch of records whose stay ended before EndedBefore lose their guest name
    // and registration id (on the ledger, as the ledger's own days decide); how many. Throws
    // EDatabaseError.
    int ForgetGuests(const std::string& EndedBefore, int Batch);
    // The same for this desk's outbox and its refused entries, all at once.
    int ForgetWaitingGuests(const std::string& EndedBefore);

private:
    // The store; while a silent ledger server lasts (and an outbox is there to keep what is
    // written), throws its failure at once: the replay is what waits for it.
    TRecordStore& Backend();
    void Log(const std::string& Message);
    // What follows a room time stored, and a record added.
    void RoomUpdated(const std::string& RoomNo, TDateTime LastCheckInTime,
                     const TRecordStore::TRoomUpdate& Update);
    void RecordAdded();
    // Once per run, as soon as the store answers: the ids a run left running are interrupted.
    // Once, at opening: what an older setup's Client.mdb lacks, and how to add it.
    void LogWhatTheStoreLacks();
    void SettleInterrupted();
    // The watch's look at the ledger: what it found becomes the ledger's state.
    void LookAtLedger();

    TLogFile& LogFile;
    TStoreHealth Health;
    std::unique_ptr<TRecordStore> Store;
    TPgRecordStore* Ledger = nullptr; // Store, when it is the shared ledger
    std::unique_ptr<TLedgerOutbox> Outbox;
    std::unique_ptr<TLedgerDeferral> Deferral;
    mutable std::mutex ReplayerMutex; // the replay's own thread may wake it while it starts
    std::unique_ptr<TLedgerReplay> Replayer;
    std::atomic<std::int64_t> AnsweredAt{0}; // LedgerAnswered's steady-clock milliseconds
    std::unique_ptr<TLedgerWatch> Watch;     // last: started once everything else exists
    TRememberedRoomMap RememberedMap;
    std::atomic<bool> WarnedNoKeys{false};
    std::atomic<bool> Settled{false};
};

// The program's one store, created at start-up.
extern TDoorlockRecordManager* DoorlockRecordManager;

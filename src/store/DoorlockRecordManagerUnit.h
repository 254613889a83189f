#pragma once

#include "platform/DateTime.h"

#include <memory>
#include <mutex>
#include <string>

class TLogFile;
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
    };
    TStoreStatus Status() const;

    // A store of its own on the same file or ledger, for a reader (the records window) that must
    // neither wait for nor hold up the requests.
    std::unique_ptr<TRecordStore> OpenReader() const;

private:
    TRecordStore& Backend();
    void Log(const std::string& Message);
    // Logs Message as the newest operation's failure.
    void Failed(const std::string& Message);
    void Succeeded();
    bool InsertRoomLogged(const std::string& RoomNo, TDateTime LastCheckInTime);

    TLogFile& LogFile;
    std::once_flag Chosen;
    std::unique_ptr<TRecordStore> Store;
    mutable std::mutex StatusMutex;
    std::string LastError;
};

// The program's one store, created at start-up.
extern TDoorlockRecordManager* DoorlockRecordManager;

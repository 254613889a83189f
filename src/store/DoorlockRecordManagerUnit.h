#pragma once

#include "platform/DateTime.h"

#include <map>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class TLogFile;

// The door-lock kind's local database, Client.mdb: each room's last check-in time (T_Room) and a
// row per card-issue attempt (T_IssueCardRecord). Every operation catches and logs its own
// database errors and returns its failure value; operations never overlap.
class TDoorlockRecordManager {
public:
    explicit TDoorlockRecordManager(TLogFile& Log);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    std::string DatabasePath;

    // Opens DatabasePath, never creating it. Throws std::runtime_error with the database's message
    // when the file cannot be opened; start-up logs it. An operation on a store that is not open
    // tries again to open it.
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

    // Stored form of a date-time: local ISO text; 0 is stored as NULL.
    static std::string DateTimeToText(TDateTime Value);
    static TDateTime TextToDateTime(const std::string& Text);

private:
    class TStatement;

    // Opens if needed; throws with the database's message.
    void EnsureOpen();
    void CloseDatabase();
    void Log(const std::string& Message);
    bool InsertRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime);

    TLogFile& LogFile;
    sqlite3* Db = nullptr;
    // The file the connection has open; a file deleted or replaced under it is opened anew, so
    // rows never go to a file that no longer has a name.
    unsigned long long OpenDevice = 0, OpenInode = 0;
    std::map<std::string, sqlite3_stmt*> Prepared;
    std::mutex Mutex;
};

// The program's one store, created at start-up.
extern TDoorlockRecordManager* DoorlockRecordManager;

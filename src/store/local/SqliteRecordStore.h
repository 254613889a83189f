#pragma once

#include "store/RecordStore.h"

#include <map>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The embedded store: Client.mdb, an SQLite file that provisioning created. One connection,
// used by one operation at a time; a file deleted or replaced under it is opened anew.
class TSqliteRecordStore : public TRecordStore {
public:
    explicit TSqliteRecordStore(std::string Path);
    ~TSqliteRecordStore() override;
    TSqliteRecordStore(const TSqliteRecordStore&) = delete;
    TSqliteRecordStore& operator=(const TSqliteRecordStore&) = delete;

    void Open() override;
    std::optional<TDateTime> RoomTime(const std::string& RoomNo) override;
    TRoomUpdate UpdateRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddIssueRecord(const TIssueRecord& Record) override;
    std::optional<TRequestOutcome> RequestOutcome(const std::string& RequestId) override;
    int InterruptRunning() override;
    std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter) override;
    std::vector<TRoomRow> RoomRows() override;
    // The statement IssueRows sends for Filter (the tests ask SQLite for its plan).
    static std::string IssueRowsStatement(const TRecordFilter& Filter, bool Outcomes);
    // PRAGMA data_version: it moves when another connection commits.
    std::optional<std::int64_t> ChangeMark() override;
    std::string Lacks() override;
    int ForgetGuests(const std::string& EndedBefore, int Batch) override;
    TCardRecords CardRecords(const std::string& CardNo) override;
    bool CheckedOut(const std::string& RoomNo) override;
    bool KeepsOutcomes() override;
    std::optional<TMappedRoom> MappedRoom(const std::string& PmsRoom) override;
    std::vector<TMappedRoom> RoomMap() override;

private:
    // Opens if needed; throws with the database's message.
    void EnsureOpen();
    void CloseDatabase();
    // The room keys of the records that hold Part; All: how many keys there are.
    std::vector<std::string> RoomKeysHolding(const std::string& Part, std::size_t& All);
    // CardRecords without the PMS rooms, the mutex held.
    TCardRecords RecordsOfCard(const std::string& CardNo);
    // The room map's PMS rooms of the rows' room keys (a file without a map names none).
    void NamePmsRooms(const std::vector<TIssueRow*>& Rows);

    const std::string Path;
    sqlite3* Db = nullptr;
    // The file the connection has open; a file deleted or replaced under it is opened anew, so
    // rows never go to a file that no longer has a name.
    unsigned long long OpenDevice = 0, OpenInode = 0;
    std::map<std::string, sqlite3_stmt*> Prepared; // TSqliteStatement's cache
    bool Fingerprints = false; // the table has Fingerprint (an upgraded or new file)
    bool Keys = false;         // and RecordKey, unique
    bool RequestIds = false;   // the file's T_IssueCardRecord has RequestId and Outcome
    std::mutex Mutex;
};

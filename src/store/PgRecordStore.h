#pragma once

#include "store/RecordStore.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TPgConnection;

// The hotel's shared room ledger and issue records on PostgreSQL, for several desks. Requests on
// different threads use connections of their own (a small pool), so a slow statement holds up
// only its own request; every wait is bounded by the connect and statement time-outs. A broken
// connection is dropped, and the next operation connects anew.
class TPgRecordStore : public TRecordStore {
public:
    // ConnInfo: a libpq connection string; Desk: this desk's name for the issue records.
    explicit TPgRecordStore(std::string ConnInfo, std::string Desk = ThisDesk());
    ~TPgRecordStore() override;
    TPgRecordStore(const TPgRecordStore&) = delete;
    TPgRecordStore& operator=(const TPgRecordStore&) = delete;

    void Open() override;
    std::optional<TDateTime> RoomTime(const std::string& RoomNo) override;
    TRoomUpdate UpdateRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddIssueRecord(const TIssueRecord& Record) override;
    std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter) override;
    std::vector<TRoomRow> RoomRows() override;

    // The host name.
    static std::string ThisDesk();

private:
    using TConnection = std::unique_ptr<TPgConnection>;
    class TLease;

    TConnection Connect();
    // What the log says of a failure: the database's words and the ledger, without password.
    EDatabaseError Failure(const std::string& What) const;

    std::string ConnInfo;  // with its connect time-out
    std::string Shown;     // without its password
    std::string ReadError; // why ConnInfo cannot be used, if it cannot
    const std::string Desk;
    bool OwnStatementTimeout;

    std::mutex Mutex;
    std::vector<TConnection> Idle;
};

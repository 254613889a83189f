/*
 * Sets up the shared PostgreSQL ledger and copies a desk's SQLite file into it. An import first
 * reads both tables of the file into memory as text and closes the file, then reduces the rooms to
 * one time each, and only then connects to the ledger and writes everything in one transaction.
 * Times pass through one conversion on the way, and a row whose time cannot be read is reported
 * and left out while the rest go on.
 */
#include "store/provision/SharedLedger.h"

#include "store/RecordStore.h"
#include "store/StoredTime.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"

#include <map>
#include <optional>
#include <sqlite3.h>

namespace {

using TText = std::optional<std::string>;

// The rows of a query on the SQLite file, every value as text or NULL.
std::vector<std::vector<TText>> ReadRows(sqlite3* Db, const char* Sql) {
    sqlite3_stmt* Stmt = nullptr;
    // A failed prepare leaves Stmt null, so there is nothing to finalize before the throw.
    if (sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr) != SQLITE_OK)
        throw EDatabaseError(sqlite3_errmsg(Db));
    std::vector<std::vector<TText>> Rows;
    int Rc;
    while ((Rc = sqlite3_step(Stmt)) == SQLITE_ROW) {
        auto& Row = Rows.emplace_back();
        for (int I = 0; I < sqlite3_column_count(Stmt); ++I) {
            // SQLite returns a null pointer for NULL but not for an empty string, so the two stay
            // distinct. The buffer lasts only until the next step, hence the copy.
            const auto* Text = sqlite3_column_text(Stmt, I);
            Row.push_back(Text ? TText(reinterpret_cast<const char*>(Text)) : std::nullopt);
        }
    }
    sqlite3_finalize(Stmt);
    if (Rc != SQLITE_DONE)
        throw EDatabaseError(sqlite3_errmsg(Db));
    return Rows;
}

// A stored time in the ledger's form (NULL stays NULL); throws EUnreadableTime.
TText LedgerTime(const TText& Stored) {
    if (!Stored)
        return std::nullopt;
    return StoredTime::Format(StoredTime::Parse(*Stored));
}

} // namespace

void CreateLedgerSchema(const std::string& ConnInfo) {
    WithSetupConnection(ConnInfo, [](TLedgerConnection& Connection) {
        Connection.Script(std::string("begin;\n") + SharedLedgerSchema() + "\ncommit;",
                          SetupDeadline());
        return 0;
    });
}

TLedgerImport ImportClientDatabase(const std::string& ConnInfo, const std::string& Path,
                                   const std::string& Desk) {
    sqlite3* Db = nullptr;
    // Read-only mode makes a missing file an error instead of creating an empty one.
    if (sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails; its message must be copied before
        // the close frees it.
        const std::string Error = Db ? sqlite3_errmsg(Db) : "out of memory";
        sqlite3_close(Db);
        throw EDatabaseError(Error + " (" + Path + ")");
    }
    std::vector<std::vector<TText>> Rooms, Records;
    try {
        Rooms = ReadRows(Db, "select RoomNo, LastCheckInTime from T_Room");
        Records = ReadRows(Db, "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                               "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                               "from T_IssueCardRecord order by Id");
    } catch (...) {
        sqlite3_close(Db);
        throw;
    }
    sqlite3_close(Db);

    TLedgerImport Report;
    // One time per room: the file may hold duplicates; the newest readable time stands for it.
    std::map<std::string, TText> Newest;
    for (const auto& Row : Rooms) {
        // A row without a room number is passed over and not listed in Skipped.
        if (!Row[0])
            continue;
        try {
            const TText Time = LedgerTime(Row[1]);
            auto [It, New] = Newest.try_emplace(*Row[0], Time);
            // Compares text, which works because both sides went through LedgerTime. Rows for one
            // room with NULL, 09:00 and 08:00 of the same day leave 09:00.
            if (!New && Time && (!It->second || *It->second < *Time))
                It->second = Time;
        } catch (const EUnreadableTime& Error) {
            Report.Skipped.push_back("T_Room " + *Row[0] + ": " + Error.what());
        }
    }

    return WithSetupConnection(ConnInfo, [&](TLedgerConnection& Connection) {
        // An exception before the commit ends the connection with the transaction open, so the
        // server discards all of it.
        Connection.Script("begin", SetupDeadline());
        for (const auto& [Room, Time] : Newest) {
            // When the where clause rejects the update, no row comes back, which means kept.
            // Otherwise xmax is 0 only for a freshly inserted row, telling added from replaced. A
            // NULL from the file never overwrites a stored time.
            const auto Result = Connection.Exec(
                "import_room",
                "insert into T_Room(RoomNo, LastCheckInTime) values ($1, $2::timestamp) "
                "on conflict (RoomNo) do update set LastCheckInTime = excluded.LastCheckInTime "
                "where T_Room.LastCheckInTime is null or T_Room.LastCheckInTime < "
                "excluded.LastCheckInTime returning (xmax = 0)",
                {Room, Time}, SetupDeadline());
            if (Result.Rows.empty())
                ++Report.RoomsKept;
            else if (Result.Rows[0][0] == "t")
                ++Report.RoomsAdded;
            else
                ++Report.RoomsNewer;
        }
        for (const auto& Row : Records) {
            TText Times[4];
            try {
                // Columns 4 to 6 are the three stay times and column 9 the operating time; one
                // unreadable value drops the whole record.
                for (int I = 0; I < 3; ++I)
                    Times[I] = LedgerTime(Row[4 + I]);
                Times[3] = LedgerTime(Row[9]);
            } catch (const EUnreadableTime& Error) {
                Report.Skipped.push_back("T_IssueCardRecord: " + std::string(Error.what()));
                continue;
            }
            const TText IsCopy = Row[7] ? TText(*Row[7] == "0" ? "false" : "true") : std::nullopt;
            // "Is not distinct from" treats two NULLs as equal; with "=", a record lacking a card
            // number would be copied again on every run. Identical rows within the file also
            // collapse, since the second finds the first in this transaction.
            const auto Result = Connection.Exec(
                "import_record",
                "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, "
                "Desk) select $1, $2, $3, $4::integer, $5::timestamp, $6::timestamp, "
                "$7::timestamp, $8::boolean, $9, $10::timestamp, $11 where not exists (select 1 "
                "from T_IssueCardRecord where Desk = $11 and OpratingTime is not distinct from "
                "$10::timestamp and RoomNo is not distinct from $3 and CardNo is not distinct "
                "from $2 and RegisterId is not distinct from $1 and IsCopy is not distinct from "
                "$8::boolean)",
                {Row[0], Row[1], Row[2], Row[3], Times[0], Times[1], Times[2], IsCopy, Row[8],
                 Times[3], Desk},
                SetupDeadline());
            ++(Result.Affected == 1 ? Report.RecordsCopied : Report.RecordsPresent);
        }
        Connection.Script("commit", SetupDeadline());
        return Report;
    });
}

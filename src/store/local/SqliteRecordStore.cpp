/*
 * Keeps room times, issue records and the room map in one SQLite file, over one connection and a
 * cache of prepared statements. The methods that answer callers lock Mutex and then call
 * EnsureOpen, which reuses or reopens the connection and notes which optional columns the file
 * has. Those notes (RequestIds, Fingerprints, Keys) shape the SQL, so that an older file still
 * works with less detail. RecordsOfCard, NamePmsRooms and RoomKeysHolding take no lock: they need
 * a caller that holds it and has opened the file.
 */
#include "store/local/SqliteRecordStore.h"

#include "platform/Text.h"
#include "store/StoredTime.h"
#include "store/local/SqliteFiles.h"
#include "store/local/SqliteStatement.h"

#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// How long a statement waits for another connection's lock before it fails as busy; the wait
// happens with Mutex held, so other threads' calls wait too.
constexpr int BusyTimeoutMs = 5000;

// Texts as a JSON array, for json_each.
std::string JsonArray(const std::vector<std::string>& Texts) {
    // No texts give "[]", for which json_each yields no rows, so an "in" over it matches nothing.
    std::string Out = "[";
    for (const auto& Value : Texts) {
        // Out holds just the bracket before the first text, so its size tells whether a comma is
        // due: a and b give ["a","b"].
        Out += Out.size() > 1 ? ",\"" : "\"";
        for (const char C : Value) {
            if (C == '"' || C == '\\') {
                Out += '\\';
                Out += C;
            } else if (static_cast<unsigned char>(C) < 0x20) {
                char Escape[8];
                std::snprintf(Escape, sizeof Escape, "\\u%04x", static_cast<unsigned char>(C));
                Out += Escape;
            } else {
                Out += C;
            }
        }
        Out += '"';
    }
    return Out + "]";
}

} // namespace

// Keeps the path only; the file is opened by the first call that needs it.
TSqliteRecordStore::TSqliteRecordStore(std::string APath) : Path(std::move(APath)) {}

TSqliteRecordStore::~TSqliteRecordStore() {
    CloseDatabase();
}

// Lets a caller learn of an unusable file early. Calling it is not required, as the other methods
// open the file themselves.
void TSqliteRecordStore::Open() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
}

// Statements go first, since sqlite3_close refuses while any is left. The null Db makes the next
// EnsureOpen open the file again; closing a null handle does nothing.
void TSqliteRecordStore::CloseDatabase() {
    TSqliteStatement::Finalize(Prepared);
    sqlite3_close(Db);
    Db = nullptr;
}

// Runs at the start of every operation, with Mutex held. Afterwards Db is open on the file that
// the path names and the column flags fit it; otherwise EDatabaseError is thrown and Db is null.
void TSqliteRecordStore::EnsureOpen() {
    struct stat File {};
    const bool Exists = ::lstat(Path.c_str(), &File) == 0;
    if (Exists && S_ISLNK(File.st_mode)) {
        CloseDatabase();
        throw EDatabaseError(Path +
                             " is a symbolic link and is not opened; put the database file itself "
                             "there");
    }
    if (Db) {
        // The same device and inode mean the path still names the open file. After a replacement
        // or deletion the old handle would go on reading and writing a file no longer at the path,
        // so it is closed and the path is tried again.
        if (Exists && File.st_dev == OpenDevice && File.st_ino == OpenInode)
            return;
        CloseDatabase();
    }
    if (const std::string Planted = PlantedDatabaseFile(Path); !Planted.empty())
        throw EDatabaseError(Planted);
    sqlite3* Opened = nullptr;
    // Without the CREATE flag a missing file is an error instead of a new, empty database. NOMUTEX
    // leaves out SQLite's own locking of the connection, so each use of Db must be under Mutex.
    const int Rc = sqlite3_open_v2(
        Path.c_str(), &Opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    std::string Error;
    if (Rc != SQLITE_OK) {
        Error = Opened ? sqlite3_errmsg(Opened) : sqlite3_errstr(Rc);
    } else {
        sqlite3_busy_timeout(Opened, BusyTimeoutMs);
        // A row that an answered request wrote must survive a power cut. Reading the schema also
        // tells a file that is no database at once.
        char* Text = nullptr;
        if (sqlite3_exec(Opened, "PRAGMA synchronous=FULL; SELECT count(*) FROM sqlite_master;",
                         nullptr, nullptr, &Text) != SQLITE_OK)
            Error = Text ? Text : sqlite3_errmsg(Opened);
        sqlite3_free(Text);
    }
    // Db is set only after every check has passed, so a failed attempt leaves it null and the next
    // call tries again.
    if (!Error.empty()) {
        sqlite3_close(Opened);
        throw EDatabaseError(Error + " (" + Path + ")");
    }
    Db = Opened;
    OpenDevice = File.st_dev;
    OpenInode = File.st_ino;
    // A file set up before requests had ids keeps working; setup adds the columns.
    RequestIds = HasColumn(Db, "T_IssueCardRecord", "RequestId") &&
                 HasColumn(Db, "T_IssueCardRecord", "Outcome");
    // Each flag includes the one before it: Keys implies Fingerprints, which implies RequestIds.
    // RecordInsert relies on this, as its replacing form names the columns of all three.
    Fingerprints = RequestIds && HasColumn(Db, "T_IssueCardRecord", "Fingerprint");
    Keys = Fingerprints && HasColumn(Db, "T_IssueCardRecord", "RecordKey");
}

std::optional<TDateTime> TSqliteRecordStore::RoomTime(const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TSqliteStatement Query(Db, Prepared, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    Query.Text(":RoomNo", RoomNo);
    if (!Query.Step())
        return std::nullopt;
    return Query.TimeColumn(0);
}

TRecordStore::TRoomUpdate TSqliteRecordStore::UpdateRoom(const std::string& RoomNo,
                                                         TDateTime LastCheckInTime) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TSqliteStatement Query(
        Db, Prepared, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    Query.Time(":LastCheckInTime", LastCheckInTime);
    Query.Text(":RoomNo", RoomNo);
    Query.Step();
    // SQLite counts the rows matched, even where the time stays the same, so 0 means that T_Room
    // has no such room; none is added here.
    return {Query.Changes(), false};
}

bool TSqliteRecordStore::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TSqliteStatement Query(Db, Prepared,
                           "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, "
                           ":LastCheckInTime)");
    Query.Text(":RoomNo", RoomNo);
    Query.Time(":LastCheckInTime", LastCheckInTime);
    Query.Step();
    return true;
}

namespace {

// The insert of a record, with the columns the file has; with record keys, a record replaces the
// running record of its key.
std::string RecordInsert(bool RequestIds, bool Fingerprints, bool Keys) {
    // Columns and Values must grow in step, as they are paired by position. A new column also
    // belongs in the list of replaced columns below, or a finished record would keep the running
    // record's value.
    std::string Columns = "RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                          "CheckOutTime, IsCopy, GuestName, OpratingTime";
    std::string Values = ":RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                         ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime";
    std::string Replace;
    if (RequestIds) {
        Columns += ", RequestId, Outcome";
        // An empty request id is stored as NULL, but the outcome is stored as bound:
        // RequestOutcome's comparison would pass over a NULL outcome.
        Values += ", nullif(:RequestId, ''), :Outcome";
    }
    if (Fingerprints) {
        Columns += ", Fingerprint";
        Values += ", nullif(:Fingerprint, '')";
    }
    if (Keys) {
        Columns += ", RecordKey";
        // NULLs do not conflict with each other in a unique index, so any number of records
        // without a key can be added.
        Values += ", nullif(:RecordKey, '')";
        std::string Set;
        for (const char* Column : {"RegisterId", "CardNo", "RoomNo", "CardType", "LastCheckInTime",
                                   "CheckInTime", "CheckOutTime", "IsCopy", "GuestName",
                                   "OpratingTime", "RequestId", "Outcome", "Fingerprint"})
            Set += std::string(Set.empty() ? "" : ", ") + Column + " = excluded." + Column;
        // Only a running record gives way. Say a key is added as running, then as finished, then
        // once more: the second insert overwrites the row, which keeps its Id, and the third
        // changes nothing and raises no error.
        Replace = " on conflict (RecordKey) do update set " + Set +
                  " where T_IssueCardRecord.Outcome = '" + RunningOutcome + "'";
    }
    return "insert into T_IssueCardRecord(" + Columns + ")\n Values(" + Values + ")" + Replace;
}

} // namespace

void TSqliteRecordStore::AddIssueRecord(const TIssueRecord& Record) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    // A running record that nothing could replace would outlive its write.
    if (!Keys && Record.Outcome == RunningOutcome)
        return;
    // The statement depends on the three flags alone, so its text stays the same for as long as
    // the file's columns do.
    TSqliteStatement Query(Db, Prepared, RecordInsert(RequestIds, Fingerprints, Keys));
    BindIssueRecord(Query, Record, RequestIds);
    Query.Text(":RoomNo", Record.RoomNo);
    if (Keys)
        Query.Text(":RecordKey", Record.RecordKey);
    Query.Step();
}

// Marks every running record in the file, whoever wrote it, and returns how many. A marked record
// can no longer be replaced through its key, so this must not run while a card write is under way:
// the final result of that write would be dropped.
int TSqliteRecordStore::InterruptRunning() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    if (!RequestIds)
        return 0;
    TSqliteStatement Query(Db, Prepared,
                           std::string("update T_IssueCardRecord set Outcome = '") +
                               InterruptedOutcome + "' where Outcome = '" + RunningOutcome + "'");
    Query.Step();
    return Query.Changes();
}

std::optional<TRequestOutcome> TSqliteRecordStore::RequestOutcome(const std::string& RequestId) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    if (!RequestIds)
        return std::nullopt;
    // The latest row of the request decides, leaving out busy answers. A NULL outcome is left out
    // too, because NULL <> 'busy' is not true in SQL. A file without fingerprints gives an empty
    // text in that place, which keeps the column positions.
    TSqliteStatement Query(Db, Prepared,
                           std::string("select CardNo, Outcome, ") +
                               (Fingerprints ? "Fingerprint" : "''") +
                               ", RoomNo from T_IssueCardRecord where RequestId = :RequestId and "
                               "Outcome <> 'busy' order by Id desc limit 1");
    Query.Text(":RequestId", RequestId);
    if (!Query.Step())
        return std::nullopt;
    return TRequestOutcome{Query.TextColumn(0), Query.TextColumn(1), Query.TextColumn(2),
                           Query.TextColumn(3)};
}

namespace {

// The columns of a TIssueRow, in its order; the outcome where the file has one.
std::string RowColumns(bool WithOutcome) {
    // ReadRow reads these columns by number, so both must change together: 0 to 7 are texts, 8 is
    // IsCopy, 9 the outcome, 10 whether the name is NULL, 11 the Id and 12 the card type, taken as
    // 1 where it is NULL.
    return std::string("select OpratingTime, RoomNo, CardNo, RegisterId, GuestName, "
                       "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, ") +
           (WithOutcome ? "coalesce(Outcome, '')" : "''") +
           ", GuestName is null, Id, coalesce(CardType, 1) from T_IssueCardRecord ";
}

TIssueRow ReadRow(const TSqliteStatement& Query) {
    TIssueRow Row;
    std::string* Texts[] = {&Row.OpratingTime, &Row.RoomNo,      &Row.CardNo,
                            &Row.RegisterId,   &Row.GuestName,   &Row.LastCheckInTime,
                            &Row.CheckInTime,  &Row.CheckOutTime};
    for (int I = 0; I < 8; ++I)
        *Texts[I] = Query.TextColumn(I);
    // Read as text, so that any stored value other than "0" or an empty text counts as a copy.
    Row.IsCopy = Query.TextColumn(8) != "0" && !Query.TextColumn(8).empty();
    Row.Outcome = Query.TextColumn(9);
    // ForgetGuests sets the name to NULL, whereas a record made without a name can hold an empty
    // text; this column tells the two apart.
    Row.GuestForgotten = Query.IntegerColumn(10) != 0;
    Row.Id = Query.IntegerColumn(11);
    Row.CardType = static_cast<int>(Query.IntegerColumn(12));
    return Row;
}

} // namespace

TCardRecords TSqliteRecordStore::CardRecords(const std::string& CardNo) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TCardRecords Found = RecordsOfCard(CardNo);
    // RowsOf points into Found, so Found must stay in place until the names are filled in.
    NamePmsRooms(RowsOf(Found));
    return Found;
}

// Finds the card's newest record, then what came after it for the same room: a check-out, a first
// card with a later start, or else another card with the same start. Parts of the answer stay
// empty where nothing is found.
TCardRecords TSqliteRecordStore::RecordsOfCard(const std::string& CardNo) {
    TCardRecords Found;
    // Failed writes share this number, so a search for it would bring up records of unrelated
    // cards.
    if (CardNo == "0")
        return Found;
    // A failed write keeps the number 0, and, where the file has them, an outcome.
    const std::string Made = RequestIds ? " and coalesce(Outcome, '') = ''" : "";
    // An erasure takes part in the search for the newest record, so that a card erased after it
    // was made is found as erased and not as its earlier guest card.
    const std::string MadeOrErased =
        RequestIds ? std::string(" and coalesce(Outcome, '') in ('', '") + ErasedOutcome + "')"
                   : "";
    // After the card: two records can share a millisecond, and then the later row is the later.
    const std::string MadeLater =
        "OpratingTime >= :Made and (OpratingTime > :Made or Id > :MadeId)";
    {
        TSqliteStatement Query(Db, Prepared,
                               RowColumns(RequestIds) + "where CardNo = :CardNo" + MadeOrErased +
                                   " order by OpratingTime desc, Id desc limit 1");
        Query.Text(":CardNo", CardNo);
        if (Query.Step())
            Found.Newest = ReadRow(Query);
    }
    // For an unknown or erased card there is no stay to compare with the room's later records.
    if (!Found.Newest || Found.Newest->Outcome == ErasedOutcome)
        return Found;
    if (RequestIds) {
        TSqliteStatement Query(Db, Prepared,
                               RowColumns(RequestIds) +
                                   "where RoomNo = :RoomNo and Outcome = :CheckedOut and " +
                                   MadeLater + " order by OpratingTime desc, Id desc limit 1");
        Query.Text(":RoomNo", Found.Newest->RoomNo);
        Query.Text(":CheckedOut", CheckedOutOutcome);
        // Suppose the card's record has Id 7: a check-out with the same OpratingTime counts as
        // later with Id 8, but not with Id 6.
        Query.Text(":Made", Found.Newest->OpratingTime);
        Query.Integer(":MadeId", Found.Newest->Id);
        if (Query.Step())
            Found.CheckedOut = ReadRow(Query);
    }
    // The lock keeps a start to the minute: "YYYY-MM-DD HH:MM" of the stored form.
    const std::string FirstCards = "where RoomNo = :RoomNo and IsCopy = 0 and CardNo <> '0' and ";
    {
        // Sixteen characters reach to the minute: a start of 14:30:55 is not newer than one of
        // 14:30:10, but 14:31:00 is. Copies and failed writes are left out by FirstCards and Made.
        TSqliteStatement Query(Db, Prepared,
                               RowColumns(RequestIds) + FirstCards +
                                   "substr(LastCheckInTime, 1, 16) > substr(:Start, 1, 16)" + Made +
                                   " order by LastCheckInTime desc, Id desc limit 1");
        Query.Text(":RoomNo", Found.Newest->RoomNo);
        Query.Text(":Start", Found.Newest->LastCheckInTime);
        if (Query.Step())
            Found.NewerFirstCard = ReadRow(Query);
    }
    // A first card with a later start already answers the question, so SharesStart is looked for
    // only without one.
    if (Found.NewerFirstCard)
        return Found;
    // Two first cards started within one minute cannot be told apart by their start, so the order
    // in which they were made decides. The card's own number is excluded, or a rewrite of the same
    // card would show up as a rival.
    TSqliteStatement Query(Db, Prepared,
                           RowColumns(RequestIds) + FirstCards +
                               "substr(LastCheckInTime, 1, 16) = substr(:Start, 1, 16) and "
                               "CardNo <> :CardNo and " +
                               MadeLater + Made + " order by OpratingTime desc, Id desc limit 1");
    Query.Text(":RoomNo", Found.Newest->RoomNo);
    Query.Text(":Start", Found.Newest->LastCheckInTime);
    Query.Text(":CardNo", CardNo);
    Query.Text(":Made", Found.Newest->OpratingTime);
    Query.Integer(":MadeId", Found.Newest->Id);
    if (Query.Step())
        Found.SharesStart = ReadRow(Query);
    return Found;
}

// Opens the file before answering, because the flag describes the file now at the path, which may
// have been replaced.
bool TSqliteRecordStore::KeepsOutcomes() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    return RequestIds;
}

bool TSqliteRecordStore::CheckedOut(const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    if (!RequestIds)
        return false;
    // The latest of two kinds of record decides: a first card that was made, or a check-out. A
    // first card made after the check-out therefore turns the answer back to false, while copies
    // and failed writes have no say.
    TSqliteStatement Query(Db, Prepared,
                           "select Outcome from T_IssueCardRecord where RoomNo = :RoomNo and "
                           "((IsCopy = 0 and CardNo <> '0' and coalesce(Outcome, '') = '') or "
                           "Outcome = :CheckedOut) order by OpratingTime desc, Id desc limit 1");
    Query.Text(":RoomNo", RoomNo);
    Query.Text(":CheckedOut", CheckedOutOutcome);
    // A room with neither kind of record is not checked out.
    return Query.Step() && Query.TextColumn(0) == CheckedOutOutcome;
}

void TSqliteRecordStore::NamePmsRooms(const std::vector<TIssueRow*>& Rows) {
    // A file without the map leaves the rows as they are, and the query below would fail on the
    // absent table.
    if (!HasTable(Db, "T_RoomMap"))
        return;
    ::NamePmsRooms(Rows, [this](const std::vector<std::string>& RoomKeys) {
        // The keys are bound as one JSON text, so the same statement serves any number of them.
        // Keys that are not in the map bring back no pair.
        TSqliteStatement Query(Db, Prepared,
                               "select LockKey, PmsRoom from T_RoomMap where LockKey in "
                               "(select value from json_each(:Keys))");
        Query.Text(":Keys", JsonArray(RoomKeys));
        std::vector<std::pair<std::string, std::string>> Pairs;
        while (Query.Step())
            Pairs.emplace_back(Query.TextColumn(0), Query.TextColumn(1));
        return Pairs;
    });
}

// Each condition added here has a placeholder that IssueRows binds under the same test; changing
// one side alone leaves a value unbound or binds a name the statement lacks.
std::string TSqliteRecordStore::IssueRowsStatement(const TRecordFilter& Filter, bool Outcomes) {
    // Built for the filter given, so that the time bounds reach the index on OpratingTime (a
    // "(:From = '' or …)" condition would not).
    std::string Where;
    const auto And = [&Where](const char* Condition) {
        Where += (Where.empty() ? " where " : " and ") + std::string(Condition);
    };
    if (Filter.RoomKeys)
        And("RoomNo in (select value from json_each(:Keys))");
    // instr looks for the exact text, so % and _ in a room filter are ordinary characters, unlike
    // with LIKE.
    if (!Filter.Room.empty())
        And("instr(RoomNo, :Room) > 0");
    // Room by room, the time bounds only filter ("+" keeps the time index out): a month of a
    // big hotel's records is more than a room's.
    if (!Filter.From.empty())
        And(Filter.RoomKeys ? "+OpratingTime >= :From" : "OpratingTime >= :From");
    if (!Filter.To.empty())
        And(Filter.RoomKeys ? "+OpratingTime <= :To" : "OpratingTime <= :To");
    // Continues a listing after the last row already shown, by the same pair that the order uses.
    // With BeforeId 40, a row of the same time and Id 39 follows, while 41 was on the earlier
    // page; records added meanwhile do not shift the pages.
    if (Filter.BeforeId > 0)
        And(Filter.RoomKeys ? "(+OpratingTime, Id) < (:BeforeTime, :BeforeId)"
                            : "(OpratingTime, Id) < (:BeforeTime, :BeforeId)");
    return RowColumns(Outcomes) + Where + " order by OpratingTime desc, Id desc limit :Limit";
}

std::vector<std::string> TSqliteRecordStore::RoomKeysHolding(const std::string& Part,
                                                             std::size_t& All) {
    // Every room key once, by one seek each in the index on RoomNo (a skip scan): thousands of
    // rooms, however many records.
    TSqliteStatement Every(Db, Prepared,
                           "with recursive Keys(RoomNo) as (select min(RoomNo) from "
                           "T_IssueCardRecord union all select (select min(RoomNo) from "
                           "T_IssueCardRecord where RoomNo > Keys.RoomNo) from Keys where "
                           "Keys.RoomNo is not null) select RoomNo from Keys where RoomNo is not "
                           "null");
    std::vector<std::string> Holding;
    All = 0;
    // Rooms 101, 101 and 102 give 101, 102 and then NULL, as min over no rows is NULL; that ends
    // the recursion and is filtered out. All thus counts 2 different rooms, not 3 records.
    while (Every.Step()) {
        ++All;
        std::string Key = Every.TextColumn(0);
        // Tests for the same exact text as instr does in the statement, so going by room keys does
        // not change which rooms match.
        if (Key.find(Part) != std::string::npos)
            Holding.push_back(std::move(Key));
    }
    return Holding;
}

std::vector<TIssueRow> TSqliteRecordStore::IssueRows(const TRecordFilter& Given) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TRecordFilter Filter = Given;
    // A filter shorter than ShortRoomFilter skips the look through the room keys, and keys the
    // caller gave are kept.
    if (Text::CharacterCount(Filter.Room) >= ShortRoomFilter && !Filter.RoomKeys) {
        std::size_t All = 0;
        auto Holding = RoomKeysHolding(Filter.Room, All);
        // With few matching rooms the statement goes by room; otherwise RoomKeys stays unset and
        // the records are read in time order, with instr testing each.
        if (FewRooms(Holding.size(), All))
            Filter.RoomKeys = std::move(Holding);
    }
    TSqliteStatement Query(Db, Prepared, IssueRowsStatement(Filter, RequestIds));
    if (!Filter.Room.empty())
        Query.Text(":Room", Filter.Room);
    if (Filter.RoomKeys)
        Query.Text(":Keys", JsonArray(*Filter.RoomKeys));
    if (!Filter.From.empty())
        Query.Text(":From", Filter.From);
    if (!Filter.To.empty())
        Query.Text(":To", Filter.To);
    if (Filter.BeforeId > 0) {
        Query.Text(":BeforeTime", Filter.BeforeTime);
        Query.Integer(":BeforeId", Filter.BeforeId);
    }
    Query.Integer(":Limit", Filter.Limit);
    std::vector<TIssueRow> Rows;
    while (Query.Step())
        Rows.push_back(ReadRow(Query));
    // Done after the last row is added, since a growing vector would move the rows that RowsOf
    // points to.
    NamePmsRooms(RowsOf(Rows));
    return Rows;
}

int TSqliteRecordStore::ForgetGuests(const std::string& EndedBefore, int Batch) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    // The limit sits in a subquery because SQLite accepts LIMIT on an UPDATE only when built for
    // it. Rows already cleared are not chosen again, so repeated calls come to an end: 2500 rows
    // with a Batch of 1000 give 1000, 1000, 500 and then 0.
    TSqliteStatement Forget(Db, Prepared,
                            "update T_IssueCardRecord set GuestName = null, RegisterId = null "
                            "where Id in (select Id from T_IssueCardRecord where CheckOutTime < "
                            ":Before and (GuestName is not null or RegisterId is not null) "
                            "limit :Batch)");
    // The times are compared as they are stored, so EndedBefore must have the stored form. A
    // record whose CheckOutTime is NULL is not chosen.
    Forget.Text(":Before", EndedBefore);
    Forget.Integer(":Batch", Batch);
    Forget.Step();
    return sqlite3_changes(Db);
}

// Names the columns and indexes the file is without, joined into one text for display; empty when
// it has them all.
std::string TSqliteRecordStore::Lacks() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    std::string Missing;
    const auto Note = [&Missing](const std::string& What) {
        Missing += (Missing.empty() ? "" : "、") + What;
    };
    for (const char* Column : {"RequestId", "Outcome", "Fingerprint", "RecordKey"})
        if (!HasColumn(Db, "T_IssueCardRecord", Column))
            Note(std::string("列 ") + Column);
    // Indexes are looked up by name alone; one of the same name over other columns would pass.
    for (const char* Index : {"IX_IssueCardRecord_OpratingTime", "IX_IssueCardRecord_RoomNo",
                              "IX_IssueCardRecord_CardNo"}) {
        TSqliteStatement Query(Db, Prepared,
                               "select 1 from sqlite_master where type = 'index' and name = :Name");
        Query.Text(":Name", Index);
        if (!Query.Step())
            Note(std::string("索引 ") + Index);
    }
    return Missing;
}

std::optional<std::int64_t> TSqliteRecordStore::ChangeMark() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    // The number changes when another connection commits to the file, not for writes through this
    // one. It has meaning only beside an earlier answer: compare marks for equality, not for
    // order.
    TSqliteStatement Query(Db, Prepared, "PRAGMA data_version");
    if (!Query.Step())
        return std::nullopt;
    // A file opened anew (replaced, or deleted and made again) counts as a change too.
    return static_cast<std::int64_t>((OpenInode << 32) ^
                                     static_cast<std::uint64_t>(Query.IntegerColumn(0)));
}

std::vector<TRoomRow> TSqliteRecordStore::RoomRows() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    TSqliteStatement Query(Db, Prepared,
                           "select RoomNo, LastCheckInTime from T_Room order by RoomNo");
    std::vector<TRoomRow> Rows;
    // The time is handed on as the stored text, not parsed as in RoomTime.
    while (Query.Step())
        Rows.push_back({Query.TextColumn(0), Query.TextColumn(1)});
    return Rows;
}

std::optional<TMappedRoom> TSqliteRecordStore::MappedRoom(const std::string& PmsRoom) {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    if (!HasTable(Db, "T_RoomMap"))
        return std::nullopt; // a file no map was ever loaded into
    TSqliteStatement Query(Db, Prepared,
                           "select Building, Floor, Room from T_RoomMap where PmsRoom = :Pms");
    Query.Text(":Pms", PmsRoom);
    if (!Query.Step())
        return std::nullopt;
    return TMappedRoom{PmsRoom, static_cast<int>(Query.IntegerColumn(0)),
                       static_cast<int>(Query.IntegerColumn(1)),
                       static_cast<int>(Query.IntegerColumn(2))};
}

std::vector<TMappedRoom> TSqliteRecordStore::RoomMap() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
    std::vector<TMappedRoom> Map;
    if (!HasTable(Db, "T_RoomMap"))
        return Map;
    // No order is asked for, so callers must not count on one.
    TSqliteStatement Query(Db, Prepared, "select PmsRoom, Building, Floor, Room from T_RoomMap");
    while (Query.Step())
        Map.push_back({Query.TextColumn(0), static_cast<int>(Query.IntegerColumn(1)),
                       static_cast<int>(Query.IntegerColumn(2)),
                       static_cast<int>(Query.IntegerColumn(3))});
    return Map;
}

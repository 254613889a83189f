/*
 * Keeps entries for the ledger in a local SQLite file, in the order they were added, until they
 * are removed by their number. Add appends a row; Oldest reads a batch without deleting it, so an
 * entry survives until Remove is called with its Seq. Add creates a missing file, while the reads
 * and Remove take it as an empty queue. The public operations lock Mutex before they touch the one
 * connection and its cached statements, and failures leave as EDatabaseError.
 */
#include "store/LedgerOutbox.h"

#include "store/StoredTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Run at each successful opening, so every part must be harmless on an existing file.
// AUTOINCREMENT keeps SQLite from giving a removed entry's Seq to a later one: if 7 was the last
// and is deleted, the next is 8, so a repeated Remove(7) cannot hit a newer entry.
const char* const Schema = "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE IF NOT EXISTS Outbox ("
                           " Seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " Kind INTEGER NOT NULL,"
                           " RoomNo TEXT, Time TEXT,"
                           " RegisterId TEXT, CardNo TEXT, CardType INTEGER,"
                           " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT,"
                           " IsCopy INTEGER, GuestName TEXT, OpratingTime TEXT, RecordKey TEXT);";

// One use of a prepared statement, reset on every way out.
class TStatement {
public:
    // The cache is keyed by the pointer, not the text, so Sql must be a string literal or
    // otherwise outlive the cache. A failed prepare takes its empty slot out again before
    // throwing.
    TStatement(sqlite3* Db, std::map<const char*, sqlite3_stmt*>& Cache, const char* Sql) : Db(Db) {
        auto& Slot = Cache[Sql];
        if (!Slot && sqlite3_prepare_v3(Db, Sql, -1, SQLITE_PREPARE_PERSISTENT, &Slot, nullptr) !=
                         SQLITE_OK) {
            Cache.erase(Sql);
            throw EDatabaseError(sqlite3_errmsg(Db));
        }
        Stmt = Slot;
    }
    // The reset ends the statement's read or write, which could otherwise hold up other users of
    // the file. SQLite keeps bindings across a reset, so they are cleared too: Add binds only
    // three parameters for an entry that is no record, and the guest and card of the record before
    // it would otherwise go into that row.
    ~TStatement() {
        sqlite3_reset(Stmt);
        sqlite3_clear_bindings(Stmt);
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void Bind(int I, const std::string& Value) {
        // SQLITE_TRANSIENT makes SQLite take its own copy; BindTime passes a temporary string that
        // is gone before Step runs.
        sqlite3_bind_text(Stmt, I, Value.data(), static_cast<int>(Value.size()), SQLITE_TRANSIENT);
    }
    void Bind(int I, std::int64_t Value) { sqlite3_bind_int64(Stmt, I, Value); }
    // A time of 0 is stored as NULL, and Time turns NULL back into 0, so "no time" survives the
    // round trip.
    void BindTime(int I, TDateTime Value) {
        if (Value == 0)
            sqlite3_bind_null(Stmt, I);
        else
            Bind(I, StoredTime::Format(Value));
    }
    // True while there is a row to read, false once the statement has finished; anything else,
    // such as a lock that outlasts the busy time-out, throws.
    bool Step() {
        const int Rc = sqlite3_step(Stmt);
        if (Rc == SQLITE_ROW)
            return true;
        if (Rc != SQLITE_DONE)
            throw EDatabaseError(sqlite3_errmsg(Db));
        return false;
    }
    std::string Text(int C) const {
        const auto* Value = sqlite3_column_text(Stmt, C);
        return Value ? reinterpret_cast<const char*>(Value) : "";
    }
    std::int64_t Integer(int C) const { return sqlite3_column_int64(Stmt, C); }
    TDateTime Time(int C) const {
        return sqlite3_column_type(Stmt, C) == SQLITE_NULL ? 0 : StoredTime::Parse(Text(C));
    }

private:
    sqlite3* Db;
    sqlite3_stmt* Stmt = nullptr;
};

} // namespace

TLedgerOutbox::TLedgerOutbox(std::string Path) : Path(std::move(Path)) {}

// Statements go first, because sqlite3_close refuses to close a connection that still has
// unfinalized ones.
TLedgerOutbox::~TLedgerOutbox() {
    for (const auto& [Sql, Stmt] : Prepared)
        sqlite3_finalize(Stmt);
    sqlite3_close(Db);
}

// Always throws, which is why callers can end in a catch block without returning a value.
void TLedgerOutbox::Fail(const std::string& What) {
    throw EDatabaseError("本机待发队列 " + Path + " 出错：" + What);
}

// Returns false only for a missing file that Create does not allow to be made; other failures
// throw. Callers hold Mutex.
bool TLedgerOutbox::Open(bool Create) {
    if (Db)
        return true;
    struct stat File {};
    if (::lstat(Path.c_str(), &File) != 0) {
        if (!Create)
            return false;
        // Made here rather than by SQLite, so that it (and the -wal and -shm files SQLite gives
        // the same mode) is group-writable whatever the umask.
        const int Fd =
            ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        // EEXIST means another process made the file after the lstat above; it is then opened like
        // any existing one.
        if (Fd < 0 && errno != EEXIST)
            Fail(std::string("cannot create it: ") + std::strerror(errno));
        if (Fd >= 0) {
            // The mode given to open is cut down by the umask; fchmod sets it in full. A failure
            // here is tolerated, as the file itself exists.
            [[maybe_unused]] const int Changed = ::fchmod(Fd, 0660);
            ::close(Fd);
        }
    }
    sqlite3* Opened = nullptr;
    // No SQLITE_OPEN_CREATE is needed, since SQLite takes the empty file made above as a new
    // database. NOMUTEX leaves the locking of the connection to Mutex.
    int Rc = sqlite3_open_v2(Path.c_str(), &Opened,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    char* Error = nullptr;
    if (Rc == SQLITE_OK) {
        // Set before the schema runs, as that may already meet another process's lock; it waits up
        // to five seconds.
        sqlite3_busy_timeout(Opened, 5000);
        // An answered card's time must survive a power cut.
        Rc = sqlite3_exec(Opened, (std::string(Schema) + "PRAGMA synchronous=FULL;").c_str(),
                          nullptr, nullptr, &Error);
    }
    if (Rc != SQLITE_OK) {
        // The message is copied before the close, which frees the text sqlite3_errmsg points to.
        const std::string Message = Error    ? Error
                                    : Opened ? sqlite3_errmsg(Opened)
                                             : sqlite3_errstr(Rc);
        sqlite3_free(Error);
        sqlite3_close(Opened);
        Fail(Message);
    }
    // Set only after everything worked, so a failed opening is tried afresh by the next call.
    Db = Opened;
    return true;
}

void TLedgerOutbox::Add(const TEntry& Entry) {
    std::lock_guard Lock(Mutex);
    Open(true);
    TStatement Insert(Db, Prepared,
                      "insert into Outbox(Kind, RoomNo, Time, RegisterId, CardNo, CardType, "
                      "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                      "OpratingTime, RecordKey) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                      "?10, ?11, ?12, ?13)");
    const TIssueRecord& R = Entry.Record;
    // The enum's number is what the file holds, and RoomTime's query names such numbers too, so
    // renumbering TKind would change the meaning of entries already waiting.
    Insert.Bind(1, static_cast<std::int64_t>(Entry.Kind));
    // The room comes from the entry, not from its record: Oldest fills the record's RoomNo from
    // this column, so R.RoomNo is not kept by itself.
    Insert.Bind(2, Entry.RoomNo);
    Insert.BindTime(3, Entry.Time);
    if (Entry.Kind == TKind::Record) {
        Insert.Bind(4, R.RegisterId);
        Insert.Bind(5, R.CardNo);
        Insert.Bind(6, std::int64_t{R.CardType});
        Insert.BindTime(7, R.LastCheckInTime);
        Insert.BindTime(8, R.CheckInTime);
        Insert.BindTime(9, R.CheckOutTime);
        Insert.Bind(10, std::int64_t{R.IsCopy});
        Insert.Bind(11, R.GuestName);
        Insert.BindTime(12, R.OpratingTime);
        Insert.Bind(13, R.RecordKey);
    }
    try {
        Insert.Step();
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

std::vector<TLedgerOutbox::TEntry> TLedgerOutbox::Oldest(int Max) {
    std::lock_guard Lock(Mutex);
    std::vector<TEntry> Out;
    if (!Open(false))
        return Out;
    try {
        TStatement Select(Db, Prepared,
                          "select Seq, Kind, RoomNo, Time, RegisterId, CardNo, CardType, "
                          "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                          "OpratingTime, RecordKey from Outbox order by Seq limit ?1");
        Select.Bind(1, std::int64_t{Max});
        while (Select.Step()) {
            TEntry& E = Out.emplace_back();
            E.Seq = Select.Integer(0);
            E.Kind = static_cast<TKind>(Select.Integer(1));
            E.RoomNo = Select.Text(2);
            E.Time = Select.Time(3);
            // The values follow TIssueRecord's field order, which must stay in step with the
            // column numbers of the select.
            if (E.Kind == TKind::Record)
                E.Record = {Select.Text(4),  Select.Text(5),
                            E.RoomNo,        static_cast<int>(Select.Integer(6)),
                            Select.Time(7),  Select.Time(8),
                            Select.Time(9),  Select.Integer(10) != 0,
                            Select.Text(11), Select.Time(12),
                            Select.Text(13)};
        }
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
    return Out;
}

void TLedgerOutbox::Remove(std::int64_t Seq) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return;
    try {
        TStatement Delete(Db, Prepared, "delete from Outbox where Seq = ?1");
        Delete.Bind(1, Seq);
        Delete.Step();
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

std::int64_t TLedgerOutbox::Count() {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return 0;
    try {
        TStatement Select(Db, Prepared, "select count(*) from Outbox");
        Select.Step();
        return Select.Integer(0);
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// The latest waiting time for the room, not the one added last. Times are compared as text, so
// this relies on the stored format sorting in time order. Rows with a NULL time are passed over.
std::optional<TDateTime> TLedgerOutbox::RoomTime(const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return std::nullopt;
    try {
        TStatement Select(Db, Prepared,
                          "select Time from Outbox where Kind in (1, 2) and RoomNo = ?1 and "
                          "Time is not null order by Time desc limit 1");
        Select.Bind(1, RoomNo);
        if (!Select.Step())
            return std::nullopt;
        return Select.Time(0);
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

/*
 * Keeps a durable first-in, first-out queue of ledger writes in an SQLite file, with a second
 * table for entries that were refused. Add appends, Oldest reads without removing, and the caller
 * then settles each entry by Remove or Refuse; Retry puts a refused one back in the queue and
 * Discard drops it. The connection opens on first use, and only Add creates the file: the other
 * operations treat a missing one as empty. Mutex guards the connection, its statement cache and
 * the running figures (Entries, Refused, OldestAt, Failing), which follow the tables so that they
 * need not be queried each time.
 */
#include "store/outbox/LedgerOutbox.h"

#include "store/local/SqliteFiles.h"

#include "store/StoredTime.h"

#include "store/local/SqliteStatement.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// AUTOINCREMENT keeps SQLite from reusing a Seq even after the queue has emptied. DeadLetters
// relies on that, because it takes over the entry's Seq as its own key: if entry 7 is refused, the
// next one added is 8, and refusing that cannot collide. A column added to an entry belongs in
// both tables and in EntryColumns, which the moves between them copy by.
const char* const Schema = "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE IF NOT EXISTS Outbox ("
                           " Seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " Kind INTEGER NOT NULL,"
                           " RoomNo TEXT, Time TEXT,"
                           " RegisterId TEXT, CardNo TEXT, CardType INTEGER,"
                           " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT,"
                           " IsCopy INTEGER, GuestName TEXT, OpratingTime TEXT, RecordKey TEXT,"
                           " RequestId TEXT, Outcome TEXT, Fingerprint TEXT);"
                           // What the ledger refused for good, kept with its words.
                           "CREATE TABLE IF NOT EXISTS DeadLetters ("
                           " Seq INTEGER PRIMARY KEY, Kind INTEGER NOT NULL,"
                           " RoomNo TEXT, Time TEXT,"
                           " RegisterId TEXT, CardNo TEXT, CardType INTEGER,"
                           " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT,"
                           " IsCopy INTEGER, GuestName TEXT, OpratingTime TEXT, RecordKey TEXT,"
                           " RequestId TEXT, Outcome TEXT, Fingerprint TEXT,"
                           " Reason TEXT, RefusedAt TEXT);";

// The columns an entry has in both tables.
const char* const EntryColumns =
    "Kind, RoomNo, Time, RegisterId, CardNo, CardType, LastCheckInTime, CheckInTime, "
    "CheckOutTime, IsCopy, GuestName, OpratingTime, RecordKey, RequestId, Outcome, Fingerprint";

} // namespace

TLedgerOutbox::TLedgerOutbox(std::string APath) : Path(std::move(APath)) {}

// The cached statements go first, or sqlite3_close would refuse and leave the connection open.
// With nothing opened, both calls do nothing.
TLedgerOutbox::~TLedgerOutbox() {
    TSqliteStatement::Finalize(Prepared);
    sqlite3_close(Db);
}

// Failing stays set until a later Add, Remove or Count succeeds; the other operations do not clear
// it.
void TLedgerOutbox::Fail(const std::string& What) {
    Failing = true;
    throw EDatabaseError("本机待发队列 " + Path + " 出错：" + What);
}

// Call with Mutex held. False means only that there is no file and Create is false; other trouble
// throws. Once Db is set, the path is not looked at again.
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
        // EEXIST means another process made the file after the lstat above; that file is then
        // opened like one found at the start.
        if (Fd < 0 && errno != EEXIST)
            Fail(std::string("cannot create it: ") + std::strerror(errno));
        if (Fd >= 0) {
            // The umask cuts the mode given to open: with 022, 0660 becomes 0640. Setting it on
            // the descriptor restores 0660.
            [[maybe_unused]] const int Changed = ::fchmod(Fd, 0660);
            ::close(Fd);
        }
    }
    // Asked before SQLite touches the path: a non-empty answer becomes the error text, and nothing
    // is opened.
    if (const std::string Planted = PlantedDatabaseFile(Path); !Planted.empty())
        Fail(Planted);
    sqlite3* Opened = nullptr;
    // Without SQLITE_OPEN_CREATE, a file that vanished in between is an error, not a new one with
    // SQLite's own mode. NOMUTEX turns off SQLite's locking of the connection, so every use of Db
    // depends on Mutex.
    int Rc = sqlite3_open_v2(Path.c_str(), &Opened,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    char* Error = nullptr;
    if (Rc == SQLITE_OK) {
        // Waits up to five seconds for another connection's lock before giving up as busy. It is
        // set ahead of the schema because that may need the lock already.
        sqlite3_busy_timeout(Opened, 5000);
        // An answered card's time must survive a power cut; what is removed (a guest's name once
        // the ledger has it) is overwritten, not left in free pages.
        Rc = sqlite3_exec(
            Opened,
            (std::string(Schema) + "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;").c_str(),
            nullptr, nullptr, &Error);
    }
    if (Rc != SQLITE_OK) {
        // The text is copied before the handle is closed, since sqlite3_errmsg points into it.
        // SQLite usually hands out a handle even when opening fails, so it has to be closed here
        // too; only without one does the bare result code have to do.
        const std::string Message = Error    ? Error
                                    : Opened ? sqlite3_errmsg(Opened)
                                             : sqlite3_errstr(Rc);
        sqlite3_free(Error);
        sqlite3_close(Opened);
        Fail(Message);
    }
    Db = Opened;
    // An outbox an older version left behind gains the request's columns; its entries keep theirs
    // (none).
    const auto Alter = [this](const char* Sql) {
        char* Why = nullptr;
        if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Why) != SQLITE_OK) {
            const std::string Message = Why ? Why : sqlite3_errmsg(Db);
            sqlite3_free(Why);
            Fail(Message);
        }
    };
    // RequestId answers for Outcome too, as both are added together. This has to precede the first
    // Add or Oldest, whose statements name these columns and would not prepare without them.
    if (!HasColumn(Db, "Outbox", "RequestId"))
        Alter("ALTER TABLE Outbox ADD COLUMN RequestId TEXT;"
              "ALTER TABLE Outbox ADD COLUMN Outcome TEXT;");
    if (!HasColumn(Db, "Outbox", "Fingerprint"))
        Alter("ALTER TABLE Outbox ADD COLUMN Fingerprint TEXT;");
    // Entries from earlier runs are still in the file, so the figures start from its contents, not
    // from zero.
    try {
        TSqliteStatement Select(Db, Prepared, "select count(*) from Outbox");
        Select.Step();
        Entries = Select.IntegerColumn(0);
        TSqliteStatement Dead(Db, Prepared, "select count(*) from DeadLetters");
        Dead.Step();
        Refused = Dead.IntegerColumn(0);
        NoteOldestLocked();
    } catch (const EDatabaseError& Counting) {
        Fail(Counting.what());
    }
    return true;
}

// Sets OldestAt in seconds since the epoch, or 0 for an empty queue. It trusts Entries, so callers
// adjust that first, and it needs Mutex held.
void TLedgerOutbox::NoteOldestLocked() {
    if (Entries <= 0) {
        OldestAt = 0;
        return;
    }
    // Entries are made in order, so the first one's time is the oldest; the times are the
    // lock's local ones, taken back to the clock by how long ago they were.
    TSqliteStatement Select(Db, Prepared,
                            "select coalesce(OpratingTime, Time) from Outbox order by Seq limit 1");
    // A room entry has no OpratingTime, so its Time is used instead. If both are NULL, Made is 0
    // and the entry counts as made now.
    const TDateTime Made = Select.Step() ? Select.TimeColumn(0) : 0;
    // DateTime counts in days, hence 86400: a difference of 0.25 gives 21600 seconds, and OldestAt
    // becomes six hours before the system clock. The max keeps a time that lies ahead, as after a
    // clock was set back, from giving an OldestAt in the future.
    const auto Ago = std::chrono::duration<double>(
        Made == 0 ? 0.0 : std::max(0.0, (DateTime::Now() - Made) * 86400.0));
    OldestAt = std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(Ago))
                       .time_since_epoch())
                   .count();
}

// The insert commits by itself, so when this returns the entry is in the file. Entry.Seq is
// ignored. On failure it throws with Entries unchanged, as the count moves only after the step.
void TLedgerOutbox::Add(const TEntry& Entry) {
    std::lock_guard Lock(Mutex);
    Open(true);
    try {
        TSqliteStatement Insert(
            Db, Prepared,
            "insert into Outbox(Kind, RoomNo, Time, RegisterId, CardNo, CardType, "
            "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, "
            "RecordKey, RequestId, Outcome, Fingerprint) values (:Kind, :RoomNo, :Time, "
            ":RegisterId, :CardNo, :CardType, :LastCheckInTime, :CheckInTime, :CheckOutTime, "
            ":IsCopy, :GuestName, :OpratingTime, :RecordKey, :RequestId, :Outcome, "
            ":Fingerprint)");
        const TIssueRecord& R = Entry.Record;
        Insert.Integer(":Kind", static_cast<std::int64_t>(Entry.Kind));
        Insert.Text(":RoomNo", Entry.RoomNo);
        Insert.Time(":Time", Entry.Time);
        // For the other kinds the record columns stay unbound and so are stored as NULL.
        if (Entry.Kind == TKind::Record) {
            BindIssueRecord(Insert, R, true);
            Insert.Text(":RecordKey", R.RecordKey);
        }
        Insert.Step();
        // Only an entry that joins an empty queue can be the oldest; going from 3 to 4 leaves
        // OldestAt alone.
        if (++Entries == 1)
            OldestAt = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        Failing = false;
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// Gives entries in the order they were added. They stay queued, so calling again without Remove or
// Refuse returns the same ones. SQLite reads a negative Max as no limit.
std::vector<TLedgerOutbox::TEntry> TLedgerOutbox::Oldest(int Max) {
    std::lock_guard Lock(Mutex);
    std::vector<TEntry> Out;
    if (!Open(false))
        return Out;
    try {
        TSqliteStatement Select(Db, Prepared,
                                "select Seq, Kind, RoomNo, Time, RegisterId, CardNo, CardType, "
                                "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                                "OpratingTime, RecordKey, RequestId, Outcome, Fingerprint from "
                                "Outbox order by "
                                "Seq limit :Max");
        Select.Integer(":Max", Max);
        while (Select.Step()) {
            TEntry& E = Out.emplace_back();
            E.Seq = Select.IntegerColumn(0);
            E.Kind = static_cast<TKind>(Select.IntegerColumn(1));
            E.RoomNo = Select.TextColumn(2);
            E.Time = Select.TimeColumn(3);
            // The values fill TIssueRecord by position, so their order has to match its fields,
            // and the numbers the column list above. The room comes from the entry, since the
            // table holds it once.
            if (E.Kind == TKind::Record)
                E.Record = {Select.TextColumn(4),
                            Select.TextColumn(5),
                            E.RoomNo,
                            static_cast<int>(Select.IntegerColumn(6)),
                            Select.TimeColumn(7),
                            Select.TimeColumn(8),
                            Select.TimeColumn(9),
                            Select.IntegerColumn(10) != 0,
                            Select.TextColumn(11),
                            Select.TimeColumn(12),
                            Select.TextColumn(13),
                            Select.TextColumn(14),
                            Select.TextColumn(15),
                            Select.TextColumn(16)};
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
        // Subtracts what was really deleted: a Seq that is already gone gives 0 and leaves the
        // count right.
        Entries -= Delete("Outbox", Seq);
        NoteOldestLocked();
        Failing = false;
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// Blanks the guest's name and registration in both tables but keeps the rows, so a waiting record
// can still be written. Returns the number of rows changed: two waiting and one refused give 3,
// and the same call again gives 0, because blanked rows no longer match.
int TLedgerOutbox::ForgetGuests(const std::string& EndedBefore) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return 0;
    int Forgotten = 0;
    try {
        // CheckOutTime is compared as text, so EndedBefore must be in the same stored form. A NULL
        // CheckOutTime never compares as less, which leaves out room entries and records without
        // an end.
        for (const char* Table : {"Outbox", "DeadLetters"}) {
            TSqliteStatement Forget(Db, Prepared,
                                    std::string("update ") + Table +
                                        " set GuestName = null, RegisterId = null where "
                                        "CheckOutTime < :Before and (GuestName is not null or "
                                        "RegisterId is not null)");
            Forget.Text(":Before", EndedBefore);
            Forget.Step();
            Forgotten += sqlite3_changes(Db);
        }
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
    if (Forgotten > 0) // the names' older copies in the -wal go too
        CheckpointLocked();
    return Forgotten;
}

// Does not open the file: before the first use there is nothing to do.
void TLedgerOutbox::Checkpoint() {
    std::lock_guard Lock(Mutex);
    CheckpointLocked();
}

// Needs Mutex held; ForgetGuests has it already and so calls this directly. TRUNCATE copies the
// log into the database and cuts it to zero length. The result is ignored, because a checkpoint
// that fails loses no entries.
void TLedgerOutbox::CheckpointLocked() {
    // Busy (a reader of the window's own): the next replay or retention tries again.
    if (Db)
        sqlite3_wal_checkpoint_v2(Db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Counts the rows afresh and corrects the running figures, unlike Add and Remove, which only
// adjust them.
std::int64_t TLedgerOutbox::Count() {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return 0;
    try {
        TSqliteStatement Select(Db, Prepared, "select count(*) from Outbox");
        Select.Step();
        Entries = Select.IntegerColumn(0);
        NoteOldestLocked();
        // Another program (setup, acting on a dead letter) may have changed the file too.
        TSqliteStatement Dead(Db, Prepared, "select count(*) from DeadLetters");
        Dead.Step();
        Refused = Dead.IntegerColumn(0);
        Failing = false;
        return Entries;
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

std::optional<TDateTime> TLedgerOutbox::RoomTime(const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return std::nullopt;
    try {
        // The literal kinds must agree with the TKind numbers Add stores. The latest Time wins,
        // not the latest entry: with 14:00 queued first and 12:00 after it on the same day, the
        // answer is 14:00. This relies on stored times sorting as text in time order.
        TSqliteStatement Select(Db, Prepared,
                                "select Time from Outbox where Kind in (1, 2) and RoomNo = :RoomNo "
                                "and Time is not null order by Time desc limit 1");
        Select.Text(":RoomNo", RoomNo);
        if (!Select.Step())
            return std::nullopt;
        return Select.TimeColumn(0);
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// Changes every waiting entry still marked as running, whichever request it belongs to, and
// returns how many. Refused entries keep their outcome.
int TLedgerOutbox::InterruptRunning() {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return 0;
    try {
        TSqliteStatement Update(Db, Prepared,
                                std::string("update Outbox set Outcome = '") + InterruptedOutcome +
                                    "' where Outcome = '" + RunningOutcome + "'");
        Update.Step();
        return Update.Changes();
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// For statements without parameters or rows, such as the transaction's own. Why belongs to
// SQLite's allocator, so it is copied and freed before Fail throws.
void TLedgerOutbox::Exec(const char* Sql) {
    char* Why = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &Why) != SQLITE_OK) {
        const std::string Message = Why ? Why : sqlite3_errmsg(Db);
        sqlite3_free(Why);
        Fail(Message);
    }
}

// Seq is the key in both tables, so the result is 0 or 1. Table goes into the SQL as it is, since
// a name cannot be bound; pass only fixed names. Needs Mutex held and leaves the running figures
// to the caller.
int TLedgerOutbox::Delete(const char* Table, std::int64_t Seq) {
    TSqliteStatement Deleting(Db, Prepared,
                              std::string("delete from ") + Table + " where Seq = :Seq");
    Deleting.Integer(":Seq", Seq);
    Deleting.Step();
    return Deleting.Changes();
}

// Copies a row to the other table and deletes it from From in one transaction, so that a crash
// leaves it in exactly one of them. CopySql must have a :Seq parameter; Bind fills in any others.
// The pair is rows copied and rows deleted: {1, 1} for a move, {0, 0} if Seq is not there. Callers
// change their figures only after it returns, when the commit is done.
std::pair<int, int> TLedgerOutbox::Move(const std::string& CopySql,
                                        const std::function<void(TSqliteStatement&)>& Bind,
                                        const char* From, std::int64_t Seq) {
    // IMMEDIATE takes the write lock at once, so waiting for another program happens before
    // anything changes, and none can write between the copy and the delete.
    Exec("BEGIN IMMEDIATE");
    try {
        TSqliteStatement Copy(Db, Prepared, CopySql);
        Copy.Integer(":Seq", Seq);
        Bind(Copy);
        Copy.Step();
        const int Copied = Copy.Changes();
        const int Deleted = Delete(From, Seq);
        Exec("COMMIT");
        return {Copied, Deleted};
    } catch (const EDatabaseError& Error) {
        // Run directly rather than through Exec, which would throw on a failed rollback and hide
        // the first error.
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(Error.what());
    }
}

void TLedgerOutbox::Refuse(std::int64_t Seq, const std::string& Reason) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return;
    // The Seq goes along, so the dead letter keeps the number the entry had in the queue. With 5
    // waiting and 1 refused, a move leaves 4 and 2; an unknown Seq changes neither.
    const auto [Copied, Deleted] = Move(
        std::string("insert into DeadLetters(Seq, ") + EntryColumns +
            ", Reason, RefusedAt) select Seq, " + EntryColumns +
            ", :Reason, :At from Outbox where Seq = :Seq",
        [&Reason](TSqliteStatement& Copy) {
            Copy.Text(":Reason", Reason);
            Copy.Time(":At", DateTime::Now());
        },
        "Outbox", Seq);
    Entries -= Deleted;
    Refused += Copied;
    try {
        NoteOldestLocked();
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

std::vector<TLedgerOutbox::TDeadLetter> TLedgerOutbox::DeadLetters() {
    std::lock_guard Lock(Mutex);
    std::vector<TDeadLetter> Out;
    if (!Open(false))
        return Out;
    try {
        TSqliteStatement Select(Db, Prepared,
                                "select Seq, Kind, RoomNo, coalesce(RequestId, ''), "
                                "coalesce(CardNo, ''), coalesce(Reason, ''), "
                                "coalesce(RefusedAt, '') from DeadLetters order by Seq");
        while (Select.Step())
            Out.push_back({Select.IntegerColumn(0), static_cast<TKind>(Select.IntegerColumn(1)),
                           Select.TextColumn(2), Select.TextColumn(3), Select.TextColumn(4),
                           Select.TextColumn(5), Select.TextColumn(6)});
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
    return Out;
}

// Seq is left out of the copy, so the entry gets a new number and waits behind those already
// queued: if 10 was the highest so far, dead letter 4 comes back as 11. Its reason and time of
// refusal are dropped. False when there is no such dead letter.
bool TLedgerOutbox::Retry(std::int64_t Seq) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return false;
    const auto [Copied, Deleted] = Move(
        std::string("insert into Outbox(") + EntryColumns + ") select " + EntryColumns +
            " from DeadLetters where Seq = :Seq",
        [](TSqliteStatement&) {}, "DeadLetters", Seq);
    Entries += Copied;
    Refused -= Deleted;
    try {
        // The entry returns with its original times, so in an otherwise empty queue OldestAt goes
        // back to when it was first made.
        NoteOldestLocked();
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
    return Deleted == 1;
}

// Deletes for good, and only from the dead letters: the Seq of an entry still waiting gives false.
bool TLedgerOutbox::Discard(std::int64_t Seq) {
    std::lock_guard Lock(Mutex);
    if (!Open(false))
        return false;
    try {
        const int Deleted = Delete("DeadLetters", Seq);
        Refused -= Deleted;
        return Deleted == 1;
    } catch (const EDatabaseError& Error) {
        Fail(Error.what());
    }
}

// Takes no lock itself because Oldest does; do not call it with Mutex held. Max limits the entries
// read, not the rows returned: of 10 entries, 4 for rooms leave 6 rows.
std::vector<TIssueRow> TLedgerOutbox::RecordRows(int Max) {
    std::vector<TIssueRow> Rows;
    const auto Time = [](TDateTime Value) {
        return Value == 0 ? std::string() : StoredTime::Format(Value);
    };
    for (const auto& Entry : Oldest(Max)) {
        if (Entry.Kind != TKind::Record)
            continue;
        const TIssueRecord& R = Entry.Record;
        TIssueRow Row;
        Row.OpratingTime = Time(R.OpratingTime);
        Row.RoomNo = R.RoomNo;
        Row.CardNo = R.CardNo;
        Row.RegisterId = R.RegisterId;
        Row.GuestName = R.GuestName;
        Row.LastCheckInTime = Time(R.LastCheckInTime);
        Row.CheckInTime = Time(R.CheckInTime);
        Row.CheckOutTime = Time(R.CheckOutTime);
        Row.CardType = R.CardType;
        Row.IsCopy = R.IsCopy;
        Row.Outcome = R.Outcome;
        Rows.push_back(std::move(Row));
    }
    // Oldest gives the queue's order, and the rows go out newest first: entries 3, 5, 8 become 8,
    // 5, 3. When more than Max wait, the newest of all are therefore not among them.
    std::reverse(Rows.begin(), Rows.end());
    return Rows;
}

/*
 * Wraps SQLite statements so that callers bind by name, step and read columns, with SQLite's
 * failures turned into exceptions. The constructor borrows a compiled statement from the
 * connection's cache and the destructor leaves it ready for the next use, so results have to be
 * read while the object lives. The column and table probes bypass the cache and report a query
 * that fails as absence.
 */
#include "store/local/SqliteStatement.h"

#include "store/RecordStore.h"
#include "store/StoredTime.h"

#include <sqlite3.h>

TSqliteStatement::TSqliteStatement(sqlite3* ADb, TCache& Cache, const std::string& Sql) : Db(ADb) {
    // A failed prepare must take its empty slot out again before throwing. Two live objects with
    // the same Sql would share one statement, and so its bindings and position; such uses must not
    // overlap.
    auto& Slot = Cache[Sql];
    if (!Slot && sqlite3_prepare_v3(ADb, Sql.c_str(), static_cast<int>(Sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &Slot, nullptr) != SQLITE_OK) {
        Slot = nullptr;
        Cache.erase(Sql);
        Fail();
    }
    Stmt = Slot;
}

TSqliteStatement::~TSqliteStatement() {
    // The reset ends a select that was left before its last row, which would otherwise keep its
    // read transaction open. Clearing the bindings makes a parameter the next user leaves out NULL
    // instead of the previous user's value.
    sqlite3_reset(Stmt);
    sqlite3_clear_bindings(Stmt);
}

// Has to run before the connection is closed: sqlite3_close refuses while prepared statements
// remain.
void TSqliteStatement::Finalize(TCache& Cache) {
    for (auto& [Sql, Stmt] : Cache)
        sqlite3_finalize(Stmt);
    Cache.clear();
}

void TSqliteStatement::Text(const char* Name, const std::string& Value) {
    // SQLITE_TRANSIENT has SQLite copy the bytes, which Time relies on: its formatted string is
    // gone once this call returns.
    Check(sqlite3_bind_text(Stmt, Index(Name), Value.data(), static_cast<int>(Value.size()),
                            SQLITE_TRANSIENT));
}

void TSqliteStatement::Integer(const char* Name, std::int64_t Value) {
    Check(sqlite3_bind_int64(Stmt, Index(Name), Value));
}

void TSqliteStatement::Time(const char* Name, TDateTime Value) {
    if (Value == 0)
        Check(sqlite3_bind_null(Stmt, Index(Name)));
    else
        Text(Name, StoredTime::Format(Value));
}

bool TSqliteStatement::Step() {
    const int Rc = sqlite3_step(Stmt);
    if (Rc == SQLITE_ROW)
        return true;
    if (Rc != SQLITE_DONE)
        Fail();
    return false;
}

int TSqliteStatement::Changes() const {
    // SQLite counts for the connection's latest finished insert, update or delete, so this must be
    // read before another one runs.
    return sqlite3_changes(Db);
}

std::string TSqliteStatement::TextColumn(int Column) const {
    const auto* Text = sqlite3_column_text(Stmt, Column);
    return Text ? reinterpret_cast<const char*>(Text) : "";
}

std::int64_t TSqliteStatement::IntegerColumn(int Column) const {
    return sqlite3_column_int64(Stmt, Column);
}

TDateTime TSqliteStatement::TimeColumn(int Column) const {
    switch (sqlite3_column_type(Stmt, Column)) {
    case SQLITE_NULL:
        return 0;
    case SQLITE_TEXT:
        return StoredTime::Parse(reinterpret_cast<const char*>(sqlite3_column_text(Stmt, Column)));
    default:
        return sqlite3_column_double(Stmt, Column);
    }
}

bool TSqliteStatement::Has(const char* Name) const {
    return sqlite3_bind_parameter_index(Stmt, Name) > 0;
}

int TSqliteStatement::Index(const char* Name) {
    // SQLite numbers parameters from 1 and answers 0 for an unknown name.
    const int I = sqlite3_bind_parameter_index(Stmt, Name);
    if (I == 0)
        throw EDatabaseError(std::string("no parameter ") + Name);
    return I;
}

void TSqliteStatement::Check(int Rc) {
    if (Rc != SQLITE_OK)
        Fail();
}

void TSqliteStatement::Fail() {
    throw EDatabaseError(sqlite3_errmsg(Db));
}

bool HasColumn(sqlite3* Db, const char* Table, const char* Column) {
    sqlite3_stmt* Query = nullptr;
    bool Found = false;
    // A table that does not exist has no columns, so it gives false as well.
    if (sqlite3_prepare_v2(Db, "select 1 from pragma_table_info(?) where name = ?", -1, &Query,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(Query, 1, Table, -1, SQLITE_STATIC);
        sqlite3_bind_text(Query, 2, Column, -1, SQLITE_STATIC);
        Found = sqlite3_step(Query) == SQLITE_ROW;
    }
    sqlite3_finalize(Query);
    return Found;
}

bool HasTable(sqlite3* Db, const char* Table) {
    sqlite3_stmt* Query = nullptr;
    bool Found = false;
    if (sqlite3_prepare_v2(Db, "select 1 from sqlite_master where type = 'table' and name = ?", -1,
                           &Query, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(Query, 1, Table, -1, SQLITE_STATIC);
        Found = sqlite3_step(Query) == SQLITE_ROW;
    }
    sqlite3_finalize(Query);
    return Found;
}

void BindIssueRecord(TSqliteStatement& Statement, const TIssueRecord& Record, bool WithRequest) {
    Statement.Text(":RegisterId", Record.RegisterId);
    Statement.Text(":CardNo", Record.CardNo);
    Statement.Integer(":CardType", Record.CardType);
    Statement.Time(":LastCheckInTime", Record.LastCheckInTime);
    Statement.Time(":CheckInTime", Record.CheckInTime);
    Statement.Time(":CheckOutTime", Record.CheckOutTime);
    Statement.Integer(":IsCopy", Record.IsCopy ? 1 : 0);
    Statement.Text(":GuestName", Record.GuestName);
    Statement.Time(":OpratingTime", Record.OpratingTime);
    if (WithRequest) {
        Statement.Text(":RequestId", Record.RequestId);
        Statement.Text(":Outcome", Record.Outcome);
    }
    // Text throws for a name the statement lacks, hence the question first.
    if (Statement.Has(":Fingerprint"))
        Statement.Text(":Fingerprint", Record.Fingerprint);
}

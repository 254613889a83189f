#pragma once

#include "platform/DateTime.h"

#include <cstdint>
#include <map>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
struct TIssueRecord;

// One use of a prepared statement taken from a connection's cache (prepared once, finalized with
// Finalize when the connection closes): parameters by name, reset on every way out. Throws
// EDatabaseError with SQLite's words.
class TSqliteStatement {
public:
    using TCache = std::map<std::string, sqlite3_stmt*>;

    TSqliteStatement(sqlite3* Db, TCache& Cache, const std::string& Sql);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    void Text(const char* Name, const std::string& Value);
    void Integer(const char* Name, std::int64_t Value);
    // NULL for 0, else the stored form.
    void Time(const char* Name, TDateTime Value);
    // True when the statement has a parameter of that name.
    bool Has(const char* Name) const;
    // True while a row is there to read.
    bool Step();
    int Changes() const;
    // The column as text; empty for NULL.
    std::string TextColumn(int Column) const;
    std::int64_t IntegerColumn(int Column) const;
    // 0 for NULL; a number as days (as another tool may have stored it); throws EUnreadableTime
    // for text in any other form than the stored one.
    TDateTime TimeColumn(int Column) const;

    static void Finalize(TCache& Cache);

private:
    int Index(const char* Name);
    void Check(int Rc);
    [[noreturn]] void Fail();

    sqlite3* Db;
    sqlite3_stmt* Stmt = nullptr;
};

// True when the database's Table has a column named Column (a file of an older schema may not).
bool HasColumn(sqlite3* Db, const char* Table, const char* Column);
// True when the database has a table (or virtual table) of that name.
bool HasTable(sqlite3* Db, const char* Table);

// Binds a record's fields to the statement's parameters of the same names (":RegisterId",
// ":CardNo", ...; RoomNo and RecordKey are the caller's), with ":RequestId" and ":Outcome" when
// WithRequest, and ":Fingerprint" when the statement has it.
void BindIssueRecord(TSqliteStatement& Statement, const TIssueRecord& Record, bool WithRequest);

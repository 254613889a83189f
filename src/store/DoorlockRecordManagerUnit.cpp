#include "store/DoorlockRecordManagerUnit.h"

#include "config/LogFileUnit.h"

#include <cstdio>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

constexpr int BusyTimeoutMs = 5000;

class EDatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// One use of a cached prepared statement: parameters by name, reset on every way out.
class TDoorlockRecordManager::TStatement {
public:
    TStatement(TDoorlockRecordManager& Store, const std::string& Sql) : Db(Store.Db) {
        auto& Slot = Store.Prepared[Sql];
        if (!Slot && sqlite3_prepare_v3(Db, Sql.c_str(), static_cast<int>(Sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &Slot, nullptr) != SQLITE_OK) {
            Slot = nullptr;
            Store.Prepared.erase(Sql);
            Fail();
        }
        Stmt = Slot;
    }
    ~TStatement() {
        sqlite3_reset(Stmt);
        sqlite3_clear_bindings(Stmt);
    }
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    void Text(const char* Name, const std::string& Value) {
        Check(sqlite3_bind_text(Stmt, Index(Name), Value.data(), static_cast<int>(Value.size()),
                                SQLITE_TRANSIENT));
    }
    void Integer(const char* Name, int Value) { Check(sqlite3_bind_int(Stmt, Index(Name), Value)); }
    void Time(const char* Name, TDateTime Value) {
        if (Value == 0)
            Check(sqlite3_bind_null(Stmt, Index(Name)));
        else
            Text(Name, DateTimeToText(Value));
    }
    // True while a row is there to read.
    bool Step() {
        const int Rc = sqlite3_step(Stmt);
        if (Rc == SQLITE_ROW)
            return true;
        if (Rc != SQLITE_DONE)
            Fail();
        return false;
    }
    int Changes() const { return sqlite3_changes(Db); }
    TDateTime TimeColumn(int Column) const {
        switch (sqlite3_column_type(Stmt, Column)) {
        case SQLITE_NULL:
            return 0;
        case SQLITE_TEXT:
            return TextToDateTime(reinterpret_cast<const char*>(sqlite3_column_text(Stmt, Column)));
        default:
            return sqlite3_column_double(Stmt, Column); // days, as another tool may have stored
        }
    }

private:
    int Index(const char* Name) {
        const int I = sqlite3_bind_parameter_index(Stmt, Name);
        if (I == 0)
            throw EDatabaseError(std::string("no parameter ") + Name);
        return I;
    }
    void Check(int Rc) {
        if (Rc != SQLITE_OK)
            Fail();
    }
    [[noreturn]] void Fail() { throw EDatabaseError(sqlite3_errmsg(Db)); }

    sqlite3* Db;
    sqlite3_stmt* Stmt = nullptr;
};

TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& Log) : LogFile(Log) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    CloseDatabase();
}

void TDoorlockRecordManager::Log(const std::string& Message) {
    LogFile.Write(Message);
}

void TDoorlockRecordManager::CloseDatabase() {
    for (auto& [Sql, Stmt] : Prepared)
        sqlite3_finalize(Stmt);
    Prepared.clear();
    sqlite3_close(Db);
    Db = nullptr;
}

void TDoorlockRecordManager::Open() {
    std::lock_guard Lock(Mutex);
    EnsureOpen();
}

void TDoorlockRecordManager::EnsureOpen() {
    struct stat File {};
    const bool Exists = ::lstat(DatabasePath.c_str(), &File) == 0;
    if (Exists && S_ISLNK(File.st_mode)) {
        CloseDatabase();
        throw EDatabaseError(DatabasePath +
                             " is a symbolic link and is not opened; put the database file itself "
                             "there");
    }
    if (Db) {
        if (Exists && File.st_dev == OpenDevice && File.st_ino == OpenInode)
            return;
        CloseDatabase();
    }
    sqlite3* Opened = nullptr;
    const int Rc = sqlite3_open_v2(
        DatabasePath.c_str(), &Opened,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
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
    if (!Error.empty()) {
        sqlite3_close(Opened);
        throw EDatabaseError(Error + " (" + DatabasePath + ")");
    }
    Db = Opened;
    OpenDevice = File.st_dev;
    OpenInode = File.st_ino;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    std::lock_guard Lock(Mutex);
    try {
        EnsureOpen();
        TStatement Query(*this, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        Query.Text(":RoomNo", RoomNo);
        return Query.Step() ? Query.TimeColumn(0) : 0;
    } catch (const std::exception& Error) {
        Log(Error.what());
        return 0;
    }
}

void TDoorlockRecordManager::UpdateRoomCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    std::lock_guard Lock(Mutex);
    int Changed = 0;
    try {
        EnsureOpen();
        TStatement Query(*this, "update T_Room set LastCheckInTime=:LastCheckInTime where "
                                "RoomNo=:RoomNo");
        Query.Time(":LastCheckInTime", LastCheckInTime);
        Query.Text(":RoomNo", RoomNo);
        Query.Step();
        Changed = Query.Changes();
    } catch (const std::exception& Error) {
        Log(Error.what());
        return;
    }
    if (Changed == 0 && !InsertRoomLocked(RoomNo, LastCheckInTime))
        Log("创建房间失败");
}

bool TDoorlockRecordManager::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard Lock(Mutex);
    return InsertRoomLocked(RoomNo, LastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoomLocked(const std::string& RoomNo,
                                              TDateTime LastCheckInTime) {
    try {
        EnsureOpen();
        TStatement Query(*this, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, "
                                ":LastCheckInTime)");
        Query.Text(":RoomNo", RoomNo);
        Query.Time(":LastCheckInTime", LastCheckInTime);
        Query.Step();
    } catch (const std::exception& Error) {
        Log(Error.what());
        return false;
    }
    Log("新建房间" + RoomNo);
    return true;
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    std::lock_guard Lock(Mutex);
    try {
        EnsureOpen();
        TStatement Query(
            *this, "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                   "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                   " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                   ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        Query.Text(":RegisterId", RegisterId);
        Query.Text(":CardNo", CardNo);
        Query.Text(":RoomNo", RoomNo);
        Query.Integer(":CardType", CardType);
        Query.Time(":LastCheckInTime", LastCheckInTime);
        Query.Time(":CheckInTime", CheckInTime);
        Query.Time(":CheckOutTime", CheckOutTime);
        Query.Integer(":IsCopy", IsCopy ? 1 : 0);
        Query.Text(":GuestName", GuestName);
        Query.Time(":OpratingTime", OpratingTime);
        Query.Step();
    } catch (const std::exception& Error) {
        Log(Error.what());
    }
}

std::string TDoorlockRecordManager::DateTimeToText(TDateTime Value) {
    return DateTime::Format("yyyy-mm-dd hh:nn:ss.zzz", Value);
}

TDateTime TDoorlockRecordManager::TextToDateTime(const std::string& Text) {
    TDateTimeParts P;
    const int Fields = std::sscanf(Text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &P.Year, &P.Month,
                                   &P.Day, &P.Hour, &P.Minute, &P.Second, &P.Millisecond);
    const auto Value = Fields >= 3 ? DateTime::TryEncode(P) : std::nullopt;
    if (!Value)
        throw EDatabaseError("'" + Text + "' is not a stored date and time");
    return *Value;
}

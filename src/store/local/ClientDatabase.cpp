/*
 * Creates, upgrades and fills the desk's SQLite file, each function on a connection of its own
 * that it closes before returning. CreateClientDatabase makes the file and runs the schema in it;
 * UpgradeClientDatabase adds missing columns and then runs the same schema; LoadRoomMap calls the
 * upgrade first, so that the table it replaces is there. Errors travel as text, and an empty
 * result means success.
 */
#include "store/local/ClientDatabase.h"

#include "store/RecordStore.h"
#include "store/local/SqliteFiles.h"
#include "store/local/SqliteStatement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

// A path that exists counts as success and is not opened, so a half-made database must not stay
// behind: a failure after the file is made removes it, and the next run starts afresh.
std::string CreateClientDatabase(const std::string& Path) {
    std::error_code Error;
    const auto Status = std::filesystem::symlink_status(Path, Error);
    if (std::filesystem::is_symlink(Status))
        return "Cannot use " + Path +
               ": it is a symbolic link; remove it and run velahostra-setup again";
    if (std::filesystem::exists(Status))
        return {};
    // Made here rather than by SQLite (which would give 0644 less the umask), so that the file,
    // and the -wal and -shm files SQLite gives the same mode, are the group's to write: the
    // service and a desk's window program take turns on it.
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (Fd < 0)
        return "Cannot create " + Path + ": " + std::strerror(errno);
    // The umask cuts the mode given to open: 0660 under a umask of 022 becomes 0640. fchmod is not
    // subject to it and sets the full 0660.
    const bool Shared = ::fchmod(Fd, 0660) == 0;
    ::close(Fd);
    if (!Shared) {
        std::filesystem::remove(Path, Error);
        return "Cannot make " + Path + " group-writable: " + std::strerror(errno);
    }
    sqlite3* Db = nullptr;
    int Rc = sqlite3_open_v2(Path.c_str(), &Db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE |
                                 SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    std::string Message;
    if (Rc == SQLITE_OK) {
        char* Text = nullptr;
        Rc = sqlite3_exec(Db, ClientDatabaseSchema(), nullptr, nullptr, &Text);
        if (Rc != SQLITE_OK)
            Message = Text ? Text : sqlite3_errstr(Rc);
        sqlite3_free(Text);
    } else {
        // A failed open usually still yields a handle, which holds the message and needs closing;
        // it is null when SQLite had no memory for one.
        Message = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc);
    }
    sqlite3_close(Db);
    if (!Message.empty()) {
        std::filesystem::remove(Path, Error);
        return "Cannot create " + Path + ": " + Message;
    }
    return {};
}

std::string UpgradeClientDatabase(const std::string& Path) {
    if (std::string Planted = PlantedDatabaseFile(Path); !Planted.empty())
        return Planted;
    sqlite3* Db = nullptr;
    int Rc =
        sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    std::string Message;
    // Keeps the first error: a later step that fails because of it does not overwrite the cause.
    const auto Exec = [&](const char* Sql) {
        char* Text = nullptr;
        Rc = sqlite3_exec(Db, Sql, nullptr, nullptr, &Text);
        if (Rc != SQLITE_OK && Message.empty())
            Message = Text ? Text : sqlite3_errstr(Rc);
        sqlite3_free(Text);
    };
    if (Rc != SQLITE_OK) {
        Message = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc);
    } else {
        sqlite3_busy_timeout(Db, 5000);
        Exec("PRAGMA journal_mode = WAL"); // as the schema has it; not changed in a transaction
        // The write lock is taken up front, so that no other process can add a column between a
        // check below and its ALTER TABLE.
        Exec("BEGIN IMMEDIATE");
        // SQLite has no "add column if not exists", hence a check before each one; a second run
        // finds all four and adds nothing. Existing rows read NULL in a new column.
        if (!HasColumn(Db, "T_IssueCardRecord", "RequestId"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN RequestId TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "Outcome"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN Outcome TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "Fingerprint"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN Fingerprint TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "RecordKey"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN RecordKey TEXT");
        // The rest of the schema is made "if not exists".
        if (Message.empty())
            Exec(ClientDatabaseSchema());
        // The choice is made before Exec runs, so a COMMIT that fails still sets Message and is
        // reported.
        Exec(Message.empty() ? "COMMIT" : "ROLLBACK");
    }
    sqlite3_close(Db);
    if (!Message.empty())
        return "Cannot upgrade " + Path + ": " + Message;
    return {};
}

std::string LoadRoomMap(const std::string& Path, const std::vector<TMappedRoom>& Rooms) {
    if (std::string Error = UpgradeClientDatabase(Path); !Error.empty())
        return Error;
    sqlite3* Db = nullptr;
    if (sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        const std::string Error = Db ? sqlite3_errmsg(Db) : "out of memory";
        sqlite3_close(Db);
        return "Cannot open " + Path + ": " + Error;
    }
    sqlite3_busy_timeout(Db, 5000);
    std::string Message;
    TSqliteStatement::TCache Prepared;
    try {
        const auto Run = [&](const char* Sql) {
            TSqliteStatement Statement(Db, Prepared, Sql);
            Statement.Step();
        };
        Run("BEGIN IMMEDIATE");
        // Deleting and inserting in one transaction lets readers see the old map or the new one,
        // not a part of either; an empty Rooms leaves an empty map.
        Run("DELETE FROM T_RoomMap");
        for (const auto& Mapped : Rooms) {
            TSqliteStatement Add(Db, Prepared,
                                 "INSERT INTO T_RoomMap (PmsRoom, Building, Floor, Room, LockKey) "
                                 "VALUES (:Pms, :Building, :Floor, :Room, :Key)");
            Add.Text(":Pms", Mapped.PmsRoom);
            Add.Integer(":Building", Mapped.Building);
            Add.Integer(":Floor", Mapped.Floor);
            Add.Integer(":Room", Mapped.Room);
            Add.Text(":Key", Mapped.LockKey());
            Add.Step();
        }
        Run("COMMIT");
    } catch (const EDatabaseError& Error) {
        Message = "Cannot load the room map into " + Path + ": " + Error.what();
    }
    // A statement still prepared would make sqlite3_close refuse and leave the connection open.
    TSqliteStatement::Finalize(Prepared);
    if (!Message.empty()) // an open transaction ends with the connection, changing nothing
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Db);
    return Message;
}

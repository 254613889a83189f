#include "store/ClientDatabase.h"

#include "store/SqliteFiles.h"
#include "store/SqliteStatement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

std::string CreateClientDatabase(const std::string& Path) {
    std::error_code Error;
    // symlink_status does not follow a link, so even a link to a missing file is seen as a link
    // and not as a free name.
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
    // O_EXCL makes the open fail when something appeared at Path after the check above, rather
    // than take it over.
    if (Fd < 0)
        return "Cannot create " + Path + ": " + std::strerror(errno);
    // The umask cuts the mode given to open: under 022, 0660 becomes 0640. fchmod is not subject
    // to it and puts the group's write bit back.
    const bool Shared = ::fchmod(Fd, 0660) == 0;
    ::close(Fd);
    if (!Shared) {
        std::filesystem::remove(Path, Error);
        return "Cannot make " + Path + " group-writable: " + std::strerror(errno);
    }
    sqlite3* Db = nullptr;
    // The file is still zero bytes long, which SQLite takes as an empty database.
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
        // SQLite hands back a handle even when opening fails, unless memory ran out, so the
        // message is taken from it when there is one, and the close below is needed either way.
        Message = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc);
    }
    sqlite3_close(Db);
    // A half-made file must not stay, or the next run would find it existing and report success.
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
        Exec("BEGIN IMMEDIATE");
        if (!HasColumn(Db, "T_IssueCardRecord", "RequestId"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN RequestId TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "Outcome"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN Outcome TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "Fingerprint"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN Fingerprint TEXT");
        if (!HasColumn(Db, "T_IssueCardRecord", "RecordKey"))
            Exec("ALTER TABLE T_IssueCardRecord ADD COLUMN RecordKey TEXT");
        // The rest of the schema is made "if not exists"; a trigram table made now learns the
        // rows already there, in the same transaction.
        const bool RoomText = HasTable(Db, RoomTextTable);
        if (Message.empty())
            Exec(ClientDatabaseSchema());
        if (Message.empty() && !RoomText)
            Exec("INSERT INTO T_IssueCardRecord_RoomText (T_IssueCardRecord_RoomText) "
                 "VALUES ('rebuild')");
        Exec(Message.empty() ? "COMMIT" : "ROLLBACK");
    }
    sqlite3_close(Db);
    if (!Message.empty())
        return "Cannot upgrade " + Path + ": " + Message;
    return {};
}

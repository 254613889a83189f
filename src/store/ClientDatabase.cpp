#include "store/ClientDatabase.h"

#include <filesystem>
#include <sqlite3.h>

std::string CreateClientDatabase(const std::string& Path) {
    std::error_code Error;
    const auto Status = std::filesystem::symlink_status(Path, Error);
    if (std::filesystem::is_symlink(Status))
        return "Cannot use " + Path +
               ": it is a symbolic link; remove it and run velahostra-setup again";
    if (std::filesystem::exists(Status))
        return {};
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
        Message = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc);
    }
    sqlite3_close(Db);
    if (!Message.empty()) {
        std::filesystem::remove(Path, Error);
        return "Cannot create " + Path + ": " + Message;
    }
    return {};
}

/*
 * Checks a database's main file and the three files SQLite may keep beside it, stopping at the
 * first refusal and telling StateFiles each result.
 */
#include "store/local/SqliteFiles.h"

#include "config/StateFiles.h"
#include "platform/PlainFile.h"

std::string PlantedDatabaseFile(const std::string& Path) {
    for (const char* Suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string Name = Path + Suffix;
        if (std::string Why = NotPlainFile(Name); !Why.empty()) {
            StateFiles::Refused(Name, Why);
            return Why;
        }
        StateFiles::Accepted(Name);
    }
    return {};
}

#pragma once

#include <string>

// Why a SQLite database at Path must not be opened: it or its -wal, -shm or -journal is there but
// no regular file (SQLite would wait on a FIFO or write into a device). Empty when all are
// regular or absent. A refusal is said on standard error and in the status answer.
std::string PlantedDatabaseFile(const std::string& Path);

#pragma once

#include "store/RoomMap.h"

#include <string>
#include <vector>

// Creates Client.mdb at Path from the schema when no file is there; an existing file is never
// touched. Returns an empty text on success, else what failed.
std::string CreateClientDatabase(const std::string& Path);

// The schema's SQL text, compiled into the program from schema.sql.
const char* ClientDatabaseSchema();

// Brings an existing Client.mdb made by an older setup up to the schema: adds the columns and
// indexes and tables it lacks, keeping every row. Returns an empty text on success, else
// what failed.
std::string UpgradeClientDatabase(const std::string& Path);

// Replaces the whole room map of the Client.mdb at Path with Rooms in one transaction (an older
// file gets the table first). Returns an empty text on success, else what failed (nothing
// changed).
std::string LoadRoomMap(const std::string& Path, const std::vector<TMappedRoom>& Rooms);

#pragma once

#include "store/RoomMap.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The room map as this desk last read it whole, for when its store cannot be asked (the shared
// ledger's outage): a key is still made for the PMS's room as the map stood when this desk last
// read it, never for a room this desk has not seen mapped. Kept in a file too (KeepIn), so that a
// desk started during an outage maps rooms as it did before.
class TRememberedRoomMap {
public:
    explicit TRememberedRoomMap(std::chrono::seconds AEvery = std::chrono::seconds(60))
        : Every(AEvery) {}

    // Reads the whole map through Read unless the copy is younger than Every; a read that throws
    // keeps the copy there is.
    void Refresh(const std::function<std::vector<TMappedRoom>()>& Read);
    // Finds the room in the copy; a copy not read since the program started is first taken from
    // the file (read only then: while the store cannot be asked).
    std::optional<TMappedRoom> Find(const std::string& PmsRoom);
    // The file the copy is written to after each read that changed it (atomically, 0660, as room
    // map lines) and taken from when there is none in memory.
    void KeepIn(std::string Path);

private:
    const std::chrono::seconds Every;
    mutable std::mutex Mutex;
    std::unordered_map<std::string, TMappedRoom> Rooms;
    std::optional<std::chrono::steady_clock::time_point> ReadAt;
    std::string Path, Written;
    bool Recalled = false;
};

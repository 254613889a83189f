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
// read it, never for a room this desk has not seen mapped.
class TRememberedRoomMap {
public:
    explicit TRememberedRoomMap(std::chrono::seconds AEvery = std::chrono::seconds(60))
        : Every(AEvery) {}

    // Reads the whole map through Read unless the copy is younger than Every; a read that throws
    // keeps the copy there is.
    void Refresh(const std::function<std::vector<TMappedRoom>()>& Read);
    std::optional<TMappedRoom> Find(const std::string& PmsRoom) const;

private:
    const std::chrono::seconds Every;
    mutable std::mutex Mutex;
    std::unordered_map<std::string, TMappedRoom> Rooms;
    std::optional<std::chrono::steady_clock::time_point> ReadAt;
};

/*
 * Holds a copy of the room map in memory, which Refresh replaces whole and Find searches, both
 * under Mutex. Refresh calls Read with the mutex released, so a slow store does not hold up Find.
 */
#include "store/RememberedRoomMap.h"

void TRememberedRoomMap::Refresh(const std::function<std::vector<TMappedRoom>()>& Read) {
    const auto Now = std::chrono::steady_clock::now();
    {
        std::lock_guard Lock(Mutex);
        if (ReadAt && Now - *ReadAt < Every)
            return;
        ReadAt = Now; // one reader at a time; a failed read is tried again after Every
    }
    std::vector<TMappedRoom> Map;
    try {
        Map = Read();
    } catch (const std::exception&) {
        return;
    }
    // emplace keeps the first of two rooms with the same PmsRoom.
    std::unordered_map<std::string, TMappedRoom> Whole;
    for (auto& Room : Map)
        Whole.emplace(Room.PmsRoom, std::move(Room));
    std::lock_guard Lock(Mutex);
    Rooms = std::move(Whole);
}

std::optional<TMappedRoom> TRememberedRoomMap::Find(const std::string& PmsRoom) const {
    std::lock_guard Lock(Mutex);
    if (const auto Found = Rooms.find(PmsRoom); Found != Rooms.end())
        return Found->second;
    return std::nullopt;
}

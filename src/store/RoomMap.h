#pragma once

#include <string>
#include <string_view>
#include <vector>

// A PMS's room ("1205") and the lock's three numbers for it.
struct TMappedRoom {
    std::string PmsRoom;
    int Building = 0, Floor = 0, Room = 0;

    // The key the stores keep for the lock's room (as a request naming the three numbers makes
    // it).
    std::string LockKey() const;
    bool operator==(const TMappedRoom&) const = default;
};

// A room map file: lines "PMS room,building,floor,room" (UTF-8; a header line allowed; blank
// lines skipped). Problems names every refused line by its number; a map with problems is loaded
// not at all.
struct TRoomMapFile {
    std::vector<TMappedRoom> Rooms;
    std::vector<std::string> Problems;
};
TRoomMapFile ReadRoomMap(std::string_view Text);

// A workstation map file, for the hotel link: lines "workstation,encoder" (the PMS's WS and the
// EncoderNo of the desk whose encoder serves it), read as a room map is.
struct TWorkstation {
    std::string Name;
    int EncoderNo = 0;
    bool operator==(const TWorkstation&) const = default;
};
struct TWorkstationMapFile {
    std::vector<TWorkstation> Stations;
    std::vector<std::string> Problems;
};
TWorkstationMapFile ReadWorkstationMap(std::string_view Text);

// The longest PMS room a map holds, in bytes.
inline constexpr std::size_t MaxPmsRoom = 64;

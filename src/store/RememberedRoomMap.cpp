#include "store/RememberedRoomMap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The map as room map lines, sorted, so that an unchanged map is the same text.
std::string Lines(const std::unordered_map<std::string, TMappedRoom>& Rooms) {
    std::vector<std::string> Each;
    for (const auto& [PmsRoom, Room] : Rooms)
        Each.push_back(PmsRoom + "," + std::to_string(Room.Building) + "," +
                       std::to_string(Room.Floor) + "," + std::to_string(Room.Room) + "\n");
    std::sort(Each.begin(), Each.end());
    std::string Text;
    for (const auto& Line : Each)
        Text += Line;
    return Text;
}

// Text to Path whole or not at all: a temporary file beside it, synced, then renamed over it.
bool WriteWhole(const std::string& Path, const std::string& Text) {
    const std::string Temporary = Path + ".new";
    const int Fd =
        ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (Fd < 0)
        return false;
    const bool Done = ::fchmod(Fd, 0660) == 0 &&
                      ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) &&
                      ::fsync(Fd) == 0;
    ::close(Fd);
    if (!Done || std::rename(Temporary.c_str(), Path.c_str()) != 0) {
        ::unlink(Temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

void TRememberedRoomMap::KeepIn(std::string APath) {
    std::lock_guard Lock(Mutex);
    Path = std::move(APath);
}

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
    std::unordered_map<std::string, TMappedRoom> Whole;
    for (auto& Room : Map)
        Whole.emplace(Room.PmsRoom, std::move(Room));
    std::lock_guard Lock(Mutex);
    Rooms = std::move(Whole);
    Recalled = true; // what the store said stands over the file
    // A file that cannot be written leaves the copy in memory; the next read tries again.
    if (std::string Text = Lines(Rooms); !Path.empty() && Text != Written && WriteWhole(Path, Text))
        Written = std::move(Text);
}

std::optional<TMappedRoom> TRememberedRoomMap::Find(const std::string& PmsRoom) {
    std::lock_guard Lock(Mutex);
    if (!Recalled && !Path.empty()) {
        Recalled = true;
        std::string Text;
        if (const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); Fd >= 0) {
            char Buffer[65536];
            for (ssize_t N; (N = ::read(Fd, Buffer, sizeof Buffer)) > 0;)
                Text.append(Buffer, static_cast<size_t>(N));
            ::close(Fd);
        }
        // A file with a line this program cannot use is not used at all.
        if (const TRoomMapFile File = ReadRoomMap(Text); File.Problems.empty())
            for (const auto& Room : File.Rooms)
                Rooms.emplace(Room.PmsRoom, Room);
        Written = Lines(Rooms);
    }
    if (const auto Found = Rooms.find(PmsRoom); Found != Rooms.end())
        return Found->second;
    return std::nullopt;
}

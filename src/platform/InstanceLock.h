#pragma once

#include <optional>
#include <string>

// One running instance per state directory: an exclusive lock on DIR/velahostra.lock, held while
// this object lives (the system drops it when the process ends, however it ends).
class TInstanceLock {
public:
    // The lock, or nullopt with Why saying who holds it (or why the file cannot be used).
    static std::optional<TInstanceLock> Take(const std::string& Dir, std::string& Why);
    ~TInstanceLock();
    TInstanceLock(TInstanceLock&& Other) noexcept;
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;
    TInstanceLock& operator=(TInstanceLock&&) = delete;

private:
    explicit TInstanceLock(int AFd) : Fd(AFd) {}
    int Fd;
};

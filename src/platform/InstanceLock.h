#pragma once

#include <optional>
#include <string>

// Who holds a state directory's lock, as far as it can be told.
struct TInstanceHolder {
    std::string Pid;  // its process number, or empty
    std::string Kind; // "service" or "window", as the holder wrote it; else empty
    std::string User; // the name of the user it runs as, else empty
};

// One running instance per state directory: an exclusive lock on DIR/velahostra.lock, held while
// this object lives (the system drops it when the process ends, however it ends).
class TInstanceLock {
public:
    // The lock, noting Kind ("service" or "window") for a second instance to read; or nullopt
    // with Why saying who holds it (or why the file cannot be used), and Holder filled in.
    static std::optional<TInstanceLock> Take(const std::string& Dir, std::string& Why,
                                             const std::string& Kind = {},
                                             TInstanceHolder* Holder = nullptr);
    ~TInstanceLock();
    TInstanceLock(TInstanceLock&& Other) noexcept;
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;
    TInstanceLock& operator=(TInstanceLock&&) = delete;

private:
    explicit TInstanceLock(int AFd) : Fd(AFd) {}
    int Fd;
};

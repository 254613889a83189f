#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::optional<TInstanceLock> TInstanceLock::Take(const std::string& Dir, std::string& Why) {
    const std::string Path = Dir + "velahostra.lock";
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (Fd < 0) {
        Why = "cannot open " + Path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        // The file is the group's to write: only the digits it starts with are believed, so no
        // text planted there (terminal escapes) reaches a terminal or a dialog.
        char Holder[16] = {};
        const ssize_t N = ::pread(Fd, Holder, sizeof Holder - 1, 0);
        std::string Pid;
        for (ssize_t I = 0; I < N && Holder[I] >= '0' && Holder[I] <= '9'; ++I)
            Pid += Holder[I];
        Why = "another instance (process " + (Pid.empty() ? std::string("?") : Pid) +
              ") is already running on " + Dir + "; stop it first";
        ::close(Fd);
        return std::nullopt;
    }
    const std::string Own = std::to_string(::getpid()) + "\n";
    if (::ftruncate(Fd, 0) != 0 || ::pwrite(Fd, Own.data(), Own.size(), 0) < 0) {
        // The lock holds without the number; a second instance then names no process.
    }
    return TInstanceLock(Fd);
}

TInstanceLock::TInstanceLock(TInstanceLock&& Other) noexcept : Fd(Other.Fd) {
    Other.Fd = -1;
}

TInstanceLock::~TInstanceLock() {
    if (Fd >= 0)
        ::close(Fd);
}

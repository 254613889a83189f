#include "platform/InstanceLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The name of the user process Pid runs as, from /proc; empty when it cannot be told.
std::string UserOf(const std::string& Pid) {
    std::ifstream Status("/proc/" + Pid + "/status");
    for (std::string Line; std::getline(Status, Line);) {
        if (Line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream Fields(Line.substr(4));
        uid_t Uid = 0;
        if (!(Fields >> Uid))
            return {};
        const passwd* User = ::getpwuid(Uid);
        return User && User->pw_name ? User->pw_name : std::to_string(Uid);
    }
    return {};
}

} // namespace

std::optional<TInstanceLock> TInstanceLock::Take(const std::string& Dir, std::string& Why,
                                                 const std::string& Kind, TInstanceHolder* Holder) {
    const std::string Path = Dir + "velahostra.lock";
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (Fd < 0) {
        Why = "cannot open " + Path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        // The file is the group's to write: only the digits it starts with and one of the known
        // kinds are believed, so no text planted there (terminal escapes) reaches a terminal or
        // a dialog.
        char Held[32] = {};
        const ssize_t N = ::pread(Fd, Held, sizeof Held - 1, 0);
        std::string Pid;
        ssize_t I = 0;
        for (; I < N && Held[I] >= '0' && Held[I] <= '9' && Pid.size() < 10; ++I)
            Pid += Held[I];
        if (Holder) {
            const std::string_view Rest(Held + I, static_cast<size_t>(std::max<ssize_t>(N - I, 0)));
            Holder->Pid = Pid;
            Holder->Kind = Rest.rfind(" service", 0) == 0  ? "service"
                           : Rest.rfind(" window", 0) == 0 ? "window"
                                                           : "";
            Holder->User = Pid.empty() ? std::string() : UserOf(Pid);
        }
        Why = "another instance (process " + (Pid.empty() ? std::string("?") : Pid) +
              ") is already running on " + Dir + "; stop it first";
        ::close(Fd);
        return std::nullopt;
    }
    const std::string Own = std::to_string(::getpid()) + (Kind.empty() ? "" : " " + Kind) + "\n";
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

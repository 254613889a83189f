/*
 * Opens a path only when a regular file stands there, and otherwise explains in words what is in
 * the way. OpenPlainFile examines what it has opened, while NotPlainFile looks at the name without
 * opening it; both build their message with Refusal.
 */
#include "platform/PlainFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string KindOf(mode_t Mode) {
    if (S_ISFIFO(Mode))
        return "a FIFO";
    if (S_ISSOCK(Mode))
        return "a socket";
    if (S_ISCHR(Mode) || S_ISBLK(Mode))
        return "a device";
    if (S_ISLNK(Mode))
        return "a symbolic link";
    if (S_ISDIR(Mode))
        return "a directory";
    return "not a regular file";
}

std::string Refusal(const std::string& Path, mode_t Mode) {
    return Path + " is " + KindOf(Mode) +
           ", not a regular file; remove it (the program makes the " + "file anew)";
}

} // namespace

int OpenPlainFile(const std::string& Path, int Flags, mode_t Mode, std::string& Why) {
    const int Fd = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, Mode);
    struct stat Info {};
    if (Fd < 0) {
        // Saved at once, because lstat may overwrite errno; it is put back below for the caller.
        const int Error = errno;
        Why = ::lstat(Path.c_str(), &Info) == 0 && !S_ISREG(Info.st_mode)
                  ? Refusal(Path, Info.st_mode)
                  : Path + ": " + std::strerror(Error);
        errno = Error;
        return -1;
    }
    // Checked on the descriptor, so swapping the name after the open changes nothing.
    if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
        Why = Refusal(Path, Info.st_mode);
        ::close(Fd);
        // The open itself succeeded, so errno has to be set here.
        errno = EINVAL;
        return -1;
    }
    // Regular files do not block anyway; clearing the flag keeps later writes ordinary.
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    Why.clear();
    return Fd;
}

std::string NotPlainFile(const std::string& Path) {
    struct stat Info {};
    // Empty also when lstat fails, as for a missing file.
    if (::lstat(Path.c_str(), &Info) != 0 || S_ISREG(Info.st_mode))
        return {};
    return Refusal(Path, Info.st_mode);
}

/*
 * Gives up root's rights, either for good in the calling process or in a forked child for one
 * piece of work. Both ways set the supplementary groups first, then the group, then the user,
 * because after setuid to an ordinary user the process may no longer change its groups. Results
 * are texts, empty for success; the child's text comes back through a pipe.
 */
#include "platform/Privileges.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string BecomeOwnerOf(const std::string& Dir) {
    if (::geteuid() != 0)
        return {};
    struct stat Info {};
    if (::stat(Dir.c_str(), &Info) != 0)
        return "cannot read " + Dir + ": " + std::strerror(errno);
    if (Info.st_uid == 0) {
        // Mode 0755 passes; 0775 is refused and shown as 775, one octal digit for each three bits.
        if ((Info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return {};
        // Root would stay root in a directory others can plant files and links in.
        return Dir + " belongs to root and others may write in it (mode " +
               std::to_string((Info.st_mode >> 6) & 7) + std::to_string((Info.st_mode >> 3) & 7) +
               std::to_string(Info.st_mode & 7) +
               "), so nothing here runs as root there. Give it to the service's user (chown "
               "velahostra:velahostra " +
               Dir + ", as the package does) or let only root write it (chmod go-w " + Dir + ").";
    }
    const passwd* Owner = ::getpwuid(Info.st_uid);
    // An owner without an account entry has no group list to load, so the list is emptied;
    // otherwise root's own supplementary groups would remain.
    const bool Groups =
        Owner ? ::initgroups(Owner->pw_name, Info.st_gid) == 0 : ::setgroups(0, nullptr) == 0;
    if (!Groups || ::setgid(Info.st_gid) != 0 || ::setuid(Info.st_uid) != 0)
        return "cannot switch to the owner of " + Dir + " (user " + std::to_string(Info.st_uid) +
               ", group " + std::to_string(Info.st_gid) + "): " + std::strerror(errno);
    // Libraries look for their per-user files (libpq's .pgpass, Qt's settings) in HOME.
    ::setenv("HOME", Owner && Owner->pw_dir ? Owner->pw_dir : "/nonexistent", 1);
    return {};
}

std::string AsUser(const std::string& User, const std::function<std::string()>& Body) {
    const passwd* Account = ::getpwnam(User.c_str());
    if (!Account)
        return "there is no user " + User;
    // getpwnam returns storage that a later account lookup may overwrite, so the needed fields are
    // copied out.
    const uid_t Uid = Account->pw_uid;
    const gid_t Gid = Account->pw_gid;
    const std::string Home = Account->pw_dir ? Account->pw_dir : "";
    int Said[2];
    // Close-on-exec keeps the write end out of programs Body may start; one that held it open
    // would keep the parent waiting for the end of the text.
    if (::pipe2(Said, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    const pid_t Child = ::fork();
    if (Child < 0) {
        ::close(Said[0]);
        ::close(Said[1]);
        return std::string("cannot start a process: ") + std::strerror(errno);
    }
    if (Child == 0) {
        ::close(Said[0]);
        std::string Why;
        // The last test tries to take root back and must fail, which proves the switch is
        // permanent. It also means a User with uid 0 is refused.
        if (::initgroups(User.c_str(), Gid) != 0 || ::setgid(Gid) != 0 || ::setuid(Uid) != 0 ||
            ::setuid(0) == 0)
            Why = "cannot become " + User + ": " + std::strerror(errno);
        else {
            ::setenv("HOME", Home.c_str(), 1);
            // Runs on the child's copy of memory: the returned text and changes outside the
            // process, such as files, are what outlasts it.
            Why = Body();
        }
        // The child leaves by _exit, so exit handlers and buffered output inherited from the
        // parent do not run or appear twice.
        [[maybe_unused]] const auto Written = ::write(Said[1], Why.data(), Why.size());
        ::_exit(Why.empty() ? 0 : 1);
    }
    ::close(Said[1]);
    std::string Why;
    char Buffer[512];
    // Reads to the end before waiting for the child, so a text larger than the pipe holds cannot
    // block both processes.
    for (ssize_t N; (N = ::read(Said[0], Buffer, sizeof Buffer)) > 0;)
        Why.append(Buffer, static_cast<size_t>(N));
    ::close(Said[0]);
    int Status = 0;
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    // Covers a child that ended without a text, for example one killed by a signal.
    if (Why.empty() && !(WIFEXITED(Status) && WEXITSTATUS(Status) == 0))
        Why = "the process acting as " + User + " failed";
    return Why;
}

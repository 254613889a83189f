/*
 * Trades root's rights for those of a directory's owner, and returns an empty text when that
 * worked or was not needed, else the reason. One stat of the directory settles it: the owner gives
 * the new identity, and the mode bits decide whether root may stay root.
 */
#include "platform/Privileges.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::string BecomeOwnerOf(const std::string& Dir) {
    if (::geteuid() != 0)
        return {};
    struct stat Info {};
    if (::stat(Dir.c_str(), &Info) != 0)
        return "cannot read " + Dir + ": " + std::strerror(errno);
    if (Info.st_uid == 0) {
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
    const bool Groups =
        Owner ? ::initgroups(Owner->pw_name, Info.st_gid) == 0 : ::setgroups(0, nullptr) == 0;
    // Groups go first and the user last, since setuid gives up the right to change groups. An
    // owner without a passwd entry drops root's supplementary groups and gets none instead.
    if (!Groups || ::setgid(Info.st_gid) != 0 || ::setuid(Info.st_uid) != 0)
        return "cannot switch to the owner of " + Dir + " (user " + std::to_string(Info.st_uid) +
               ", group " + std::to_string(Info.st_gid) + "): " + std::strerror(errno);
    // Libraries look for their per-user files (libpq's .pgpass, Qt's settings) in HOME.
    ::setenv("HOME", Owner && Owner->pw_dir ? Owner->pw_dir : "/nonexistent", 1);
    return {};
}

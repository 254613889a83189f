#pragma once

#include <string>
#include <sys/types.h>

// State files live in a directory a group may write: what is found under a file's name may be a
// link, a FIFO, a socket or a device planted there. These open and judge regular files alone.

// open(2) that never follows a link and never waits (on a FIFO without a writer or reader, or a
// device); -1 with Why set when Path cannot be opened or is no regular file.
int OpenPlainFile(const std::string& Path, int Flags, mode_t Mode, std::string& Why);
// Why Path is there but no regular file, or empty (a regular file, or nothing at all).
std::string NotPlainFile(const std::string& Path);

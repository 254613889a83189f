#pragma once

#include <string>

struct TInstanceHolder;

// What a program that finds its state directory taken says, in the clerk's language: the
// background service (which already serves the PMS, and how IT stops it), another window (whose
// user and process), or another program of unknown kind. Why: the lock's own words.
std::string InstanceHeldMessage(const TInstanceHolder& Holder, const std::string& Dir,
                                const std::string& Why);

// What a program says that cannot open its state directory's lock file (Why: the lock's own
// words): for a user the directory's group does not let in, the command that lets them in.
std::string InstanceOpenMessage(const std::string& Dir, const std::string& Why);

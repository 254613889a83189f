#pragma once

#include <string>

// The directory of the running executable with a trailing '/'. Every file of the program lives
// there, whatever the working directory is.
std::string ProgramDir();

// Where the program's writable files live (Option.ini, Client.mdb, the logs, the instance lock),
// with a trailing '/': the state directory the build names (an installed system, whose code is
// read-only), else the program directory.
std::string StateDir();

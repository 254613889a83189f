#pragma once

#include <string>

// The directory of the running executable with a trailing '/'. Every file of the program lives
// there, whatever the working directory is.
std::string ProgramDir();

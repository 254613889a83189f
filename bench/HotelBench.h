#pragma once

#include <filesystem>

// The hotel rows of the benchmark (velahostra-bench BIN_DIR --only hotel): velahostra-link and
// desks on a PostgreSQL the run starts; prints its own table; 0 when every key was answered.
int HotelBench(const std::filesystem::path& Bin, bool Quick);

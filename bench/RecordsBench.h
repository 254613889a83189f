#pragma once

#include <filesystem>

// The records rows of the benchmark (velahostra-bench BIN_DIR --only records): prints its own
// table; 0 when it ran.
int RecordsBench(const std::filesystem::path& Bin, bool Quick);

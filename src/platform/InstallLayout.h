#pragma once

// Where an installed build keeps its state and root's own settings, fixed when it is built. The
// definitions are a library of their own, so a test can link the programs with a scratch layout.
namespace InstallLayout {

// The state directory; empty: beside the executable.
const char* StateDir();
// The root-owned settings file; empty: Option.ini holds everything.
const char* SystemFile();

} // namespace InstallLayout

#pragma once

#include <string>

// State files found to be no regular file (a FIFO, socket or device planted under a name the
// program uses). Each is said once on standard error when found, and the newest one still there
// is in the status answer. Any thread.
namespace StateFiles {

void Refused(const std::string& Path, const std::string& Why);
// Path is a regular file again.
void Accepted(const std::string& Path);
// The newest refusal not yet mended, or empty.
std::string Problem();

} // namespace StateFiles

/*
 * Keeps the current refusal of each path under one mutex, so that a repeated refusal is printed
 * once and Problem can report one of them.
 */
#include "config/StateFiles.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

std::mutex Mutex;
std::map<std::string, std::string> Refusals; // by path
std::string Newest;                          // its path

} // namespace

void StateFiles::Refused(const std::string& Path, const std::string& Why) {
    {
        std::lock_guard Lock(Mutex);
        Newest = Path;
        // A path already listed gets its new reason but is not printed again until Accepted has
        // removed it.
        if (!Refusals.insert_or_assign(Path, Why).second)
            return;
    }
    // Standard error, since the log itself may be the file refused.
    std::fprintf(stderr, "velahostra: %s\n", Why.c_str());
}

void StateFiles::Accepted(const std::string& Path) {
    std::lock_guard Lock(Mutex);
    // The map keeps no times, so the remaining path that sorts last takes over.
    if (Refusals.erase(Path) > 0 && Newest == Path)
        Newest = Refusals.empty() ? std::string() : Refusals.rbegin()->first;
}

std::string StateFiles::Problem() {
    std::lock_guard Lock(Mutex);
    const auto Found = Refusals.find(Newest);
    return Found == Refusals.end() ? std::string() : Found->second;
}

/*
 * Works out two directories as texts ending in a slash, so a file name can be appended directly.
 */
#include "platform/ProgramDir.h"

#include "platform/InstallLayout.h"

#include <filesystem>
#include <stdexcept>

std::string ProgramDir() {
    // Resolved once, on the first call; a throw leaves it unset, so the next call tries again.
    static const std::string Dir = [] {
        std::error_code Error;
        const auto Exe = std::filesystem::read_symlink("/proc/self/exe", Error);
        if (Error)
            throw std::runtime_error("Cannot find the program's own directory (/proc/self/exe: " +
                                     Error.message() + "); is /proc mounted?");
        return Exe.parent_path().string() + "/";
    }();
    return Dir;
}

std::string StateDir() {
    const std::string Named = InstallLayout::StateDir();
    if (Named.empty())
        return ProgramDir();
    return Named.back() == '/' ? Named : Named + "/";
}

#pragma once

#include "platform/DateTime.h"

#include <filesystem>
#include <string>

// A fresh directory removed at the end of the test.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return Dir; }
    // Path with a trailing '/', as the program directory is given.
    std::string Prefix() const { return Dir.string() + "/"; }
    std::string File(const std::string& Name) const { return (Dir / Name).string(); }

private:
    std::filesystem::path Dir;
};

std::string ReadBytes(const std::string& Path);
void WriteBytes(const std::string& Path, const std::string& Bytes);

// Sets the program's clock for the test's lifetime.
class TFixedClock {
public:
    explicit TFixedClock(TDateTime Value);
    ~TFixedClock();
    void Set(TDateTime Value) { Current = Value; }

private:
    TDateTime Current;
};

#pragma once

#include "platform/DateTime.h"

#include <mutex>
#include <string>
#include <string_view>

class TSysOption;

// The program's diagnostic record: one time-stamped entry per Write, appended to a GBK text file.
class TLogFile {
public:
    // Options supplies the WriteLog switch, read on every call.
    TLogFile(std::string FileName, const TSysOption& Options);

    // Program directory + start date "yyyymmdd" + ".LOG".
    static std::string NameFor(const std::string& Dir, TDateTime Start);

    const std::string& FileName() const { return Path; }

    // Appends "yyyy-mm-dd hh:nn:ss " + Message (UTF-8, stored as GBK; control characters other
    // than tab, CR and LF as \xNN) + CR LF. An entry is written
    // whole or not at all; an entry that cannot be written (read-only file, full disk, another
    // writer holding the file) is lost without a word.
    void Write(std::string_view Message);

private:
    const std::string Path;
    const TSysOption& Options;
    // Keeps our own threads from losing entries to each other's exclusive opening.
    std::mutex Mutex;
};

// Created at start-up, freed at shutdown after every thread that writes to it has ended.
extern TLogFile* LogFile;

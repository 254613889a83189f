#pragma once

#include "platform/DateTime.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class TSysOption;

// The program's diagnostic record: one time-stamped entry per Write, appended to a GBK text file.
//
// The file stays open between entries, so an entry costs one write in the common case. What the
// open-write-close of each entry guaranteed still holds: each entry is one write of the whole
// entry (in the page cache before Write returns, so it outlives a killed process); the file is
// never opened through a symbolic link and is created 0660; a file deleted or renamed under the
// program (a rotation) is noticed within a second and a new one is created; while the program
// writes, it holds the file's exclusive lock, and an entry that finds the lock held by another
// program is lost, as is one that cannot be written (read-only file, full disk, which never
// leaves half an entry). The lock is let go once the log has been quiet for a moment, so another
// program waiting for it gets it.
class TLogFile {
public:
    // Options supplies the WriteLog switch, read on every call.
    TLogFile(std::string FileName, const TSysOption& Options);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Program directory + start date "yyyymmdd" + ".LOG".
    static std::string NameFor(const std::string& Dir, TDateTime Start);

    const std::string& FileName() const { return Path; }

    // Appends "yyyy-mm-dd hh:nn:ss " + Message (UTF-8, stored as GBK; control characters other
    // than tab, CR and LF as \xNN) + CR LF. An entry is written whole or not at all; an entry
    // that cannot be written is lost without a word.
    void Write(std::string_view Message);

private:
    using TClock = std::chrono::steady_clock;

    // Opens the file when it is not open, or when the name no longer leads to the open file.
    // False when it cannot be opened.
    bool Reopen(TClock::time_point Now);
    void Close();
    // Lets the file's lock go once nothing has been written for a moment.
    void Unlocker();

    const std::string Path;
    const TSysOption& Options;
    // Entries of our own threads one after the other, each one write.
    std::mutex Mutex;
    int Fd = -1;
    bool Locked = false;
    unsigned long long Device = 0, Inode = 0;
    TClock::time_point Checked{}, LastWrite{};
    // The time stamp of the newest entry, for its second.
    std::int64_t StampSecond = -1;
    std::string Stamp;
    std::condition_variable LockTaken;
    bool Stopping = false;
    std::thread Releaser; // started with the first lock
};

// Created at start-up, freed at shutdown after every thread that writes to it has ended.
extern TLogFile* LogFile;

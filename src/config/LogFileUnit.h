#pragma once

#include "platform/DateTime.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TSysOption;
class TLogBatch;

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
    // While a TLogBatch of this log is open on the calling thread, the entry joins it instead.
    void Write(std::string_view Message);

private:
    friend class TLogBatch;

    // Writes whole entries in one write; Ends: where each entry ends in Text. A failed write
    // leaves the entries it wrote whole and no part of another.
    void WriteEntries(const std::string& Text, const std::vector<size_t>& Ends);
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
    std::mutex StampMutex;
    std::int64_t StampSecond = -1;
    std::string Stamp;
    std::condition_variable LockTaken;
    bool Stopping = false;
    std::thread Releaser; // started with the first lock
};

// One request's entries gathered and written together, so that a ReadCard's seven entries cost
// three writes, not seven: the request flushes before the encoder is called and before its answer
// is sent, and closes the batch when it ends. While the batch is open on a thread, that thread's
// entries for its log join it; the encoder's thread joins the batch of the request it works for.
// An entry that joins is in the file at the batch's next flush: what the README promises before
// the answer is flushed before it.
class TLogBatch {
public:
    explicit TLogBatch(TLogFile& ALog) : Log(ALog) {}

    // The batch open on this thread, if any.
    static std::shared_ptr<TLogBatch> Current();
    // Writes what it holds, in one write.
    void Flush();

    // Opens a batch on this thread for the scope; at its end the batch is closed (what is left is
    // written, and later entries of a thread that joined it are written at once).
    class TScope {
    public:
        explicit TScope(TLogFile& Log);
        ~TScope();
        TScope(const TScope&) = delete;
        TScope& operator=(const TScope&) = delete;
        TLogBatch& Batch() { return *Own; }

    private:
        std::shared_ptr<TLogBatch> Own, Previous;
    };
    // Makes Batch (null: none) the current one on this thread for the scope.
    class TJoin {
    public:
        explicit TJoin(std::shared_ptr<TLogBatch> Batch);
        ~TJoin();
        TJoin(const TJoin&) = delete;
        TJoin& operator=(const TJoin&) = delete;

    private:
        std::shared_ptr<TLogBatch> Previous;
    };

private:
    friend class TLogFile;

    // False when the batch is closed or belongs to another log: the caller writes at once.
    bool Add(const TLogFile& To, const std::string& Entry);
    void Close();

    TLogFile& Log;
    std::mutex Mutex;
    std::string Pending;
    std::vector<size_t> Ends;
    bool Closed = false;
};

// Created at start-up, freed at shutdown after every thread that writes to it has ended.
extern TLogFile* LogFile;

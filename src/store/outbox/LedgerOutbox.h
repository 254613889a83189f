#pragma once

#include "store/RecordStore.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class TSqliteStatement;

// What a desk owes the shared ledger while the ledger cannot be written: first cards' room
// times and issue records, in one SQLite file in the desk's state directory, each entry on disk
// before the request it belongs to is answered. Created when first needed (group-writable, never
// through a link); the replay empties it in order. Every call may come from any thread. Throws
// EDatabaseError.
class TLedgerOutbox {
public:
    explicit TLedgerOutbox(std::string Path);
    ~TLedgerOutbox();
    TLedgerOutbox(const TLedgerOutbox&) = delete;
    TLedgerOutbox& operator=(const TLedgerOutbox&) = delete;

    enum class TKind {
        RoomTime = 1, // a first card's start: stored unless the ledger has a newer one
        NewRoom = 2,  // a copy card's room that had no time: added unless the ledger has it
        Record = 3,   // an issue record: added once (its RecordKey)
    };
    struct TEntry {
        std::int64_t Seq = 0;
        TKind Kind = TKind::Record;
        std::string RoomNo;
        TDateTime Time = 0;  // RoomTime and NewRoom
        TIssueRecord Record; // Record
    };

    void Add(const TEntry& Entry);
    // The oldest entries, at most Max, oldest first; none while the file does not exist.
    std::vector<TEntry> Oldest(int Max);
    // The issue records waiting, at most Max, newest first, as the records window shows them.
    std::vector<TIssueRow> RecordRows(int Max);
    void Remove(std::int64_t Seq);
    // Lets go of the guest names and registration ids of waiting and refused entries whose stay
    // ended before EndedBefore (the stored form); how many. Nothing while the file does not exist.
    int ForgetGuests(const std::string& EndedBefore);
    // Folds the -wal into the file and empties it, so that removed entries (guests' names) leave
    // no copy there; a busy file is left for the next time.
    void Checkpoint();
    // How many entries wait; 0 while the file does not exist.
    std::int64_t Count();
    // The same as this process last knew it, without touching the file (counted when the file is
    // opened, then kept by Add and Remove): for a window that must never wait. -1 when the file
    // could not be used the last time it was tried.
    std::int64_t Waiting() const { return Failing ? -1 : Entries.load(); }
    // When the oldest entry waiting was made (the epoch when none waits), kept as Waiting is.
    std::chrono::system_clock::time_point OldestWaiting() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(OldestAt.load()));
    }

    // The ledger refused the entry Seq for good: it moves to the dead letters with Reason (the
    // server's words), and the entries behind it go on.
    void Refuse(std::int64_t Seq, const std::string& Reason);
    // How many dead letters there are, as Waiting counts the entries (never touches the file).
    std::int64_t Refusals() const { return Refused.load(); }
    struct TDeadLetter {
        std::int64_t Seq = 0;
        TKind Kind = TKind::Record;
        std::string RoomNo, RequestId, CardNo, Reason, RefusedAt;
    };
    std::vector<TDeadLetter> DeadLetters();
    // A dead letter back at the end of the outbox (after the ledger was mended), or dropped;
    // false when there is none with that number.
    bool Retry(std::int64_t Seq);
    bool Discard(std::int64_t Seq);
    // Records waiting as running (a run ended mid-write) become interrupted; how many.
    int InterruptRunning();
    // The newest time an entry holds for the room: this desk's first card that the ledger has
    // not yet heard of.
    std::optional<TDateTime> RoomTime(const std::string& RoomNo);

    const std::string& FileName() const { return Path; }

private:
    void CheckpointLocked(); // Checkpoint with Mutex held
    void NoteOldestLocked(); // OldestAt from the file, with Mutex held
    // Opens the file; creates it first when Create is true. False when it does not exist.
    bool Open(bool Create);
    [[noreturn]] void Fail(const std::string& What);
    void Exec(const char* Sql);
    // Deletes entry Seq from Table; how many rows went.
    int Delete(const char* Table, std::int64_t Seq);
    // Copies entry Seq with CopySql (":Seq" bound here, the rest by Bind) and deletes it from
    // From, in one transaction: the rows copied and deleted.
    std::pair<int, int> Move(const std::string& CopySql,
                             const std::function<void(TSqliteStatement&)>& Bind, const char* From,
                             std::int64_t Seq);

    const std::string Path;
    sqlite3* Db = nullptr;
    std::map<std::string, sqlite3_stmt*> Prepared; // TSqliteStatement's cache
    std::mutex Mutex;
    std::atomic<std::int64_t> Entries{0};
    std::atomic<std::int64_t> OldestAt{0}; // seconds since the epoch; 0: none waits
    std::atomic<std::int64_t> Refused{0};
    std::atomic<bool> Failing{false};
};

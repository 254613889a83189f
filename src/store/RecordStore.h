#pragma once

#include "platform/DateTime.h"
#include "store/RoomMap.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A database failure, with the database layer's own message.
class EDatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored time that is not in the stored form: a store error, never some other moment.
class EUnreadableTime : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

// One row of T_IssueCardRecord.
struct TIssueRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int CardType = 1;
    TDateTime LastCheckInTime = 0;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime = 0;
    // This card write's own key, so that a record written twice (a repeat after a broken
    // connection, a replay) is kept once; empty where the store keeps no keys.
    std::string RecordKey;
    // The PMS's id of the request (empty: none), and how the write ended: empty for a card made,
    // else the failure's code ("busy", "no-card", ...).
    std::string RequestId;
    std::string Outcome;
    // What the request asked for (a hash of its type, room and stay), so that its id is never
    // taken for another request; empty where the store keeps none.
    std::string Fingerprint;
};

// The card number of a record whose card was written but whose number could not be read.
inline constexpr const char* UnknownCardNoText = "unknown";
// The outcome of a record that tells a card was blanked by this program (older desks read only
// records with an empty outcome, so they pass it by).
inline constexpr const char* ErasedOutcome = "erased";
// The outcome of a PMS request's record while its card is being written; its outcome replaces it
// (the same RecordKey). One left by a run that ended mid-write becomes InterruptedOutcome.
inline constexpr const char* RunningOutcome = "running";
// The outcome of a record that tells a room's stay ended (the PMS's check-out): no card was
// written (its card number is 0), and every card made for the room before it no longer opens it.
inline constexpr const char* CheckedOutOutcome = "checked-out";
inline constexpr const char* InterruptedOutcome = "interrupted";

// What became of the newest card write of one PMS request id that reached the encoder.
struct TRequestOutcome {
    std::string CardNo;
    std::string Outcome;     // as in TIssueRecord
    std::string Fingerprint; // empty: kept by a desk or file without fingerprints
    std::string RoomNo;
};

// A new key for one card write: 128 random bits in hex.
std::string NewRecordKey();

// A record's CardType: 1 for a guest's key; a one-shot key of the key link (KT O) is kept as this.
inline constexpr int OneShotCardType = 2;

// An issue record as the records window shows it: times as stored ("YYYY-MM-DD HH:MM:SS.sss",
// empty for none).
struct TIssueRow {
    std::string OpratingTime, RoomNo, CardNo, RegisterId, GuestName;
    std::string LastCheckInTime, CheckInTime, CheckOutTime;
    bool IsCopy = false;
    std::string Desk;            // empty where the store does not record desks
    std::string Outcome;         // empty for a card made; ErasedOutcome; else a failure's code
    bool GuestForgotten = false; // the guest's name was let go after the retention period
    std::int64_t Id = 0;         // the store's row: where the next page starts (0: not stored)
    std::string PmsRoom;         // the PMS's number for RoomNo in the room map; empty: none
    int CardType = 1;            // OneShotCardType for a one-shot key

    bool operator==(const TIssueRow&) const = default;
};

// What the records say of one card number: the newest record of a card made or erased with it,
// and for a card made, the newest first card of that record's room whose start is later to the
// minute (which makes the card unusable at the lock once used at the door: the lock keeps
// minutes), else the newest first card of the room made after it with the same start minute.
// Times as TIssueRow has them.
struct TCardRecords {
    std::optional<TIssueRow> Newest;
    std::optional<TIssueRow> NewerFirstCard;
    std::optional<TIssueRow> SharesStart;
    // For a card made: the newest check-out of its room recorded after it (its stay has ended).
    std::optional<TIssueRow> CheckedOut;
};

// Names each row's PmsRoom from the room map. Lookup gives the map's (lock key, PMS room) pairs
// for the rows' room keys, each once; when it throws the rows stay unnamed, since the map only
// helps people read them.
using TPmsRoomLookup = std::function<std::vector<std::pair<std::string, std::string>>(
    const std::vector<std::string>&)>;
void NamePmsRooms(const std::vector<TIssueRow*>& Rows, const TPmsRoomLookup& Lookup);
// The rows Records holds, for NamePmsRooms.
std::vector<TIssueRow*> RowsOf(TCardRecords& Records);
std::vector<TIssueRow*> RowsOf(std::vector<TIssueRow>& Rows);

// Which records to read: newest first, at most Limit.
struct TRecordFilter {
    std::string Room;     // part of the room key; empty: every room
    std::string From, To; // operating time bounds in the stored form, inclusive; empty: open
    int Limit = 1000;
    // The next page: only rows older than this one (OpratingTime, then Id); BeforeId 0: none.
    std::string BeforeTime;
    std::int64_t BeforeId = 0;
    // The room keys that hold Room, when the store looked them up first: few enough, their
    // records are read through the index on RoomNo instead of walking the newest records.
    std::optional<std::vector<std::string>> RoomKeys;
};

// From this many characters on, a room filter applies as it is typed; a shorter one matches most
// rooms, so it waits for Enter.
inline constexpr std::size_t ShortRoomFilter = 3;
// A filter's rooms are read room by room when they are at most a hundredth of the rooms the
// records name (a hotel has thousands of rooms, a year a million records): a rare room's records
// are found through the room index, a floor's or a building's digits sooner newest first.
inline bool FewRooms(std::size_t Matched, std::size_t All) {
    return Matched * 100 <= All;
}

// A room's stored first-card time.
struct TRoomRow {
    std::string RoomNo, LastCheckInTime;

    bool operator==(const TRoomRow&) const = default;
};

// Where the room ledger and the issue records live: Client.mdb or the shared PostgreSQL ledger.
// Operations throw EDatabaseError and never log; each backend guards itself, so callers on many
// threads may call at once.
class TRecordStore {
public:
    virtual ~TRecordStore() = default;

    // Connects or opens now; later operations do it themselves when needed.
    virtual void Open() = 0;
    // The room's stored time: nullopt when it has no row; 0 when its time is empty.
    virtual std::optional<TDateTime> RoomTime(const std::string& RoomNo) = 0;
    // Sets the time of every row of the room. A backend that can also add a missing room in the
    // same step (the shared ledger: desks racing on one room leave one row) does so.
    struct TRoomUpdate {
        int Changed = 0;    // rows that were there and now hold the time
        bool Added = false; // the room had no row and has one now
    };
    virtual TRoomUpdate UpdateRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // Adds the room; false when the shared ledger already had it (the local file keeps
    // duplicates, as it always has).
    virtual bool InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // A record whose RecordKey holds a RunningOutcome record replaces that one; a store that
    // cannot replace (a file or ledger without record keys) does not keep RunningOutcome records.
    virtual void AddIssueRecord(const TIssueRecord& Record) = 0;
    // The newest record of the request id whose write reached the encoder (not "busy"); nullopt
    // when there is none, or when the store's table has no request ids (an older schema).
    virtual std::optional<TRequestOutcome> RequestOutcome(const std::string& RequestId) = 0;
    // Turns this desk's records still RunningOutcome into InterruptedOutcome (start-up: no write
    // of this desk runs yet); how many.
    virtual int InterruptRunning() = 0;

    // For people, not for cards: what was issued, and each room's time.
    virtual std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter) = 0;
    virtual std::vector<TRoomRow> RoomRows() = 0;
    // A cheap question for a reader that shows the records: a value that differs after another
    // connection changed them. nullopt: this store cannot tell, read again.
    virtual std::optional<std::int64_t> ChangeMark() { return std::nullopt; }
    // Whether a record's outcome is kept (an older setup's file has no column for it: an erase or
    // a check-out written there would read as a card issued).
    virtual bool KeepsOutcomes() { return true; }
    // What an older setup's file lacks that this version uses (columns, indexes), for the log;
    // empty when nothing.
    virtual std::string Lacks() { return {}; }
    // Lets go of the guest name and registration id of at most Batch records whose stay ended
    // before EndedBefore (the stored form); how many. Card number, room, times and desk stay.
    virtual int ForgetGuests(const std::string& EndedBefore, int Batch) {
        (void)EndedBefore;
        (void)Batch;
        return 0;
    }
    // The lock's room for a PMS's room number (the room map); nullopt when it is not mapped or
    // the store keeps no map.
    virtual std::optional<TMappedRoom> MappedRoom(const std::string& PmsRoom) {
        (void)PmsRoom;
        return std::nullopt;
    }
    // The whole room map (empty where the store keeps none).
    virtual std::vector<TMappedRoom> RoomMap() { return {}; }
    // Records of cards made or erased (never a failed write, whose card number is 0) with CardNo.
    virtual TCardRecords CardRecords(const std::string& CardNo) = 0;
    // True when the room's newest record of a first card made or a check-out is a check-out: its
    // stay has ended, and no copy may be made of it.
    virtual bool CheckedOut(const std::string& RoomNo) {
        (void)RoomNo;
        return false;
    }
};

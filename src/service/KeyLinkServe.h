#pragma once

#include "link/KeyRecord.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;
class TTcpConnection;
class TKeyLinkSession;

// The key links being served, so that an orderly stop ends each with LE before its connection
// is closed.
class TKeyLinks {
public:
    void Add(TKeyLinkSession& Session);
    void Remove(TKeyLinkSession& Session);
    // Sends LE on every link served now; a link that cannot take it is left to its close.
    void EndAll();

private:
    std::mutex Mutex; // held while ending, so no session goes away meanwhile
    std::set<TKeyLinkSession*> Sessions;
};

// What a link's key requests become: each answered by Answer on a thread of its own, at most
// AtOnce at a time (one more meanwhile is answered busy). Ended is true once the link has ended,
// so that work that waits (for the next card) stops.
enum class TKeyJobKind { Make, Delete, Read };
struct TKeyWork {
    std::function<KeyRecord::TRecord(const KeyRecord::TRecord&, TKeyJobKind,
                                     const std::atomic<bool>& Ended)>
        Answer;
    int AtOnce = 1;
};

// Serves one key link until the PMS ends it (LE) or the connection closes: link records answered
// at once, key requests by Work, so that link alive records are answered while a key is written.
// StartAfter: how long to wait for the PMS's LS before this side starts the link itself (0:
// wait for the PMS, as on the link's own port).
void ServeKeyRecords(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                     const TKeyWork& Work, TKeyLinks& Links,
                     std::chrono::milliseconds StartAfter = std::chrono::milliseconds(0));

// A key request or delete this desk answered: a refusal is the clerk's newest (the window's 最近失败)
// and has its line in the log; a key made clears it.
void NoteKeyAnswer(const KeyRecord::TRecord& Asked, const KeyRecord::TRecord& Answer,
                   TLogFile& Log);

// A desk's own key link: its requests made on its encoder, one at a time.
void ServeKeyLink(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                  TDoorlockRecordManager* Store, TBaseDoorlock* Doorlock, TKeyLinks& Links,
                  std::chrono::milliseconds StartAfter = std::chrono::milliseconds(0));

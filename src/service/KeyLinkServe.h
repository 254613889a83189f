#pragma once

#include <chrono>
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

// Serves one key link until the PMS ends it (LE) or the connection closes: link records answered
// at once, one key request or delete at a time on a thread of its own (a second one meanwhile is
// answered busy), so that link alive records are answered while a key is written.
// StartAfter: how long to wait for the PMS's LS before this side starts the link itself (0:
// wait for the PMS, as on the link's own port).
void ServeKeyLink(TTcpConnection& Connection, TLogFile& Log, const TSysOption& Options,
                  TDoorlockRecordManager* Store, TBaseDoorlock* Doorlock, TKeyLinks& Links,
                  std::chrono::milliseconds StartAfter = std::chrono::milliseconds(0));

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TLogFile;
class TTcpConnection;

// The key link with this side as the client ([SysOption] KeyLinkConnect=HOST:PORT), for a PMS
// whose interface listens: connects, serves the link with Serve as the link's own port does
// (waiting 3 s for the PMS's LS before it starts the link itself), and after a lost link or LE
// connects again, 1 s later at first and twice as long each time up to 30 s. One connection at a
// time; every change of the link's state is logged.
class TKeyLinkClient {
public:
    using TServe = std::function<void(TTcpConnection&, std::chrono::milliseconds StartAfter)>;
    TKeyLinkClient(std::string HostPort, TLogFile& Log, TServe Serve);
    // Stops as Stop does.
    ~TKeyLinkClient();
    TKeyLinkClient(const TKeyLinkClient&) = delete;
    TKeyLinkClient& operator=(const TKeyLinkClient&) = delete;

    // Ends the link (the caller sends LE first through the links) and the thread.
    void Stop();

private:
    void Run();

    const std::string HostPort;
    TLogFile& Log;
    const TServe Serve;

    std::mutex Mutex;
    std::condition_variable Woken;
    bool Stopping = false;
    TTcpConnection* Current = nullptr; // the connection being served, for Stop to shut
    std::thread Thread;                // last: starts once everything above exists
};

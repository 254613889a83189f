#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The thread that empties the ledger's outbox: it runs Pass when woken and then every Interval
// until Pass says nothing is left, so entries reach the ledger soon after it answers again
// without waiting for another request. Pass must end its waits when the owner aborts them.
class TLedgerReplay {
public:
    // Pass: one try at the whole outbox; true when it is empty afterwards. Starts at once with a
    // first pass (entries left by an earlier run).
    TLedgerReplay(std::function<bool()> Pass, std::chrono::milliseconds Interval);
    // Stops and waits for the thread.
    ~TLedgerReplay();
    TLedgerReplay(const TLedgerReplay&) = delete;
    TLedgerReplay& operator=(const TLedgerReplay&) = delete;

    // Something was added, or the ledger answered: try now.
    void Wake();

private:
    void Run();

    const std::function<bool()> Pass;
    const std::chrono::milliseconds Interval;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Woken = true;
    bool Stopping = false;
    std::thread Thread; // last: starts when the rest is ready
};

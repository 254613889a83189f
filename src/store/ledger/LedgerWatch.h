#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A thread that looks at the shared ledger every Interval while the program runs, so that an idle
// desk knows soon that its server went away and that it came back: Look asks the server (a
// statement on a kept connection, or a new connection while it is away) and keeps what it found.
class TLedgerWatch {
public:
    TLedgerWatch(std::function<void()> ALook, std::chrono::milliseconds AInterval);
    // Stops and waits for the thread (Look's waits must end when the owner aborts them).
    ~TLedgerWatch();
    TLedgerWatch(const TLedgerWatch&) = delete;
    TLedgerWatch& operator=(const TLedgerWatch&) = delete;

private:
    void Run();

    const std::function<void()> Look;
    const std::chrono::milliseconds Interval;
    std::mutex Mutex;
    std::condition_variable Stop;
    bool Stopping = false;
    std::thread Thread; // last: starts when the rest is ready
};

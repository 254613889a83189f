/*
 * Calls Look on its own thread after each Interval until the destructor sets Stopping and joins.
 */
#include "store/ledger/LedgerWatch.h"

TLedgerWatch::TLedgerWatch(std::function<void()> ALook, std::chrono::milliseconds AInterval)
    : Look(std::move(ALook)), Interval(AInterval), Thread([this] { Run(); }) {}

TLedgerWatch::~TLedgerWatch() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    Stop.notify_all();
    Thread.join();
}

void TLedgerWatch::Run() {
    std::unique_lock Lock(Mutex);
    for (;;) {
        if (Stop.wait_for(Lock, Interval, [this] { return Stopping; }))
            return;
        // Unlocked while Look runs, so the destructor can set Stopping meanwhile.
        Lock.unlock();
        Look();
        Lock.lock();
    }
}

/*
 * Calls Pass on its own thread, once at the start, then on each Wake and, while Pass returns
 * false, also every Interval; Mutex guards the two flags.
 */
#include "store/outbox/LedgerReplay.h"

TLedgerReplay::TLedgerReplay(std::function<bool()> APass, std::chrono::milliseconds AInterval)
    : Pass(std::move(APass)), Interval(AInterval), Thread([this] { Run(); }) {}

TLedgerReplay::~TLedgerReplay() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    Changed.notify_all();
    Thread.join();
}

void TLedgerReplay::Wake() {
    {
        std::lock_guard Lock(Mutex);
        Woken = true;
    }
    Changed.notify_all();
}

void TLedgerReplay::Run() {
    bool Waiting = true; // entries may be left from before
    std::unique_lock Lock(Mutex);
    for (;;) {
        if (Waiting)
            Changed.wait_for(Lock, Interval, [this] { return Woken || Stopping; });
        else
            Changed.wait(Lock, [this] { return Woken || Stopping; });
        if (Stopping)
            return;
        // Cleared before Pass runs, so a Wake during the pass stays set and brings another pass at
        // once.
        Woken = false;
        Lock.unlock();
        Waiting = !Pass();
        Lock.lock();
    }
}

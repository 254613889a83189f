/*
 * Counts open connections per connection string and makes callers of Take wait once the bound is
 * reached. Give, Pooled and Limit wake the waiters so that they check again.
 */
#include "store/ledger/LedgerSlots.h"

#include <map>

std::shared_ptr<TLedgerSlots> TLedgerSlots::For(const std::string& ConnInfo) {
    static std::mutex Mutex;
    static std::map<std::string, std::weak_ptr<TLedgerSlots>> All;
    std::lock_guard Lock(Mutex);
    auto& Slot = All[ConnInfo];
    auto Slots = Slot.lock();
    if (!Slots) {
        Slots = std::make_shared<TLedgerSlots>();
        Slot = Slots;
    }
    return Slots;
}

bool TLedgerSlots::Take(std::chrono::steady_clock::time_point Deadline,
                        const std::function<bool()>& PoolHasOne) {
    std::unique_lock Lock(Mutex);
    for (;;) {
        if (PoolHasOne && PoolHasOne())
            return false;
        if (Max == 0 || InUse < Max) {
            ++InUse;
            return true;
        }
        if (Wake.wait_until(Lock, Deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= Deadline)
            return false;
    }
}

void TLedgerSlots::Give() {
    {
        std::lock_guard Lock(Mutex);
        --InUse;
    }
    Wake.notify_all();
}

// The empty lock matters: without it the wake-up could fall between a waiter's pool check and its
// wait, and be missed.
void TLedgerSlots::Pooled() {
    { std::lock_guard Lock(Mutex); }
    Wake.notify_all();
}

void TLedgerSlots::Limit(int RoleLimit) {
    {
        std::lock_guard Lock(Mutex);
        Known = true;
        // A limit of 10 gives Max 9, a limit of 1 keeps its single slot, and -1 gives 0, which
        // Take treats as unbounded.
        Max = RoleLimit > 1 ? RoleLimit - 1 : RoleLimit == 1 ? 1 : 0;
    }
    Wake.notify_all();
}

bool TLedgerSlots::LimitKnown() const {
    std::lock_guard Lock(Mutex);
    return Known;
}

int TLedgerSlots::Open() const {
    std::lock_guard Lock(Mutex);
    return InUse;
}

#pragma once

// What the ledger client's two halves (the write path in PgRecordStore.cpp, the reads in
// PgRecordReads.cpp) share: the connection lease and the values statements take. Only those two
// files include it.
#include "store/StoredTime.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"
#include "store/ledger/PgRecordStore.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace PgValues {

inline TLedgerValue Time(TDateTime Value) {
    if (Value == 0)
        return std::nullopt;
    return StoredTime::Format(Value);
}

inline TLedgerValue TextValue(const std::string& Value) {
    return Value;
}

// A statement's deadline on the client's side, whatever the server does.
inline TLedgerClock::time_point StatementDeadline() {
    return TLedgerClock::now() + std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds);
}

} // namespace PgValues

// One connection for one operation; back to the pool unless it broke.
class TPgRecordStore::TLease {
    // Idle connections kept for the next requests; more are open only while requests run at
    // once. A hotel's server then serves dozens of desks within PostgreSQL's default
    // max_connections.
    static constexpr size_t MaxIdle = 2;

public:
    explicit TLease(TPgRecordStore& AStore) : Store(AStore) {}
    ~TLease() { Release(); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;

    // Runs Body(Connection, Repeat) with one statement. When the connection breaks under it,
    // Body runs once more on a new connection with Repeat true: it must then use a form that is
    // safe whether or not the first run took effect. A lease's further statements run on the
    // connection it holds.
    template <class TBody> auto Run(TBody&& Body) {
        if (!Connection)
            Acquire();
        try {
            return Body(*Connection, false);
        } catch (const ELedgerError& Error) {
            if (Error.Fault != TLedgerFault::Lost)
                throw;
        }
        Connection.reset();
        Connection = Store.Connect();
        return Body(*Connection, true);
    }

private:
    void Acquire() {
        const auto Deadline = TLedgerClock::now() +
                              std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds);
        for (;;) {
            for (;;) {
                std::unique_ptr<TLedgerConnection> Pooled;
                {
                    std::lock_guard Lock(Store.Mutex);
                    if (Store.Idle.empty())
                        break;
                    Pooled = std::move(Store.Idle.back());
                    Store.Idle.pop_back();
                }
                // One the server closed while it lay in the pool (a restart, a failover, an idle
                // kill) is dropped here, before a statement is lost on it.
                if (Pooled->Alive()) {
                    Connection = std::move(Pooled);
                    return;
                }
            }
            // A new connection while the role has room for one; else the next one given back.
            if (Store.Slots->Take(Deadline, [this] {
                    std::lock_guard Lock(Store.Mutex);
                    return !Store.Idle.empty();
                })) {
                Connection = Store.Connect(true);
                return;
            }
            if (TLedgerClock::now() >= Deadline)
                throw Store.AllSlotsBusy();
        }
    }
    void Release() {
        if (!Connection || Connection->Broken())
            return;
        {
            std::lock_guard Lock(Store.Mutex);
            if (Store.Idle.size() < MaxIdle)
                Store.Idle.push_back(std::move(Connection));
        }
        Store.Slots->Pooled();
        Connection.reset(); // not kept: its slot is given back
    }

    TPgRecordStore& Store;
    std::unique_ptr<TLedgerConnection> Connection;
};

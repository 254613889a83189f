#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// How many connections this program keeps open to the ledger as one role: at most one fewer
// than the role's CONNECTION LIMIT (so that a records window or a tool of the desk still gets
// in), shared by every store of that connection string in the process. Past it a caller waits
// for a connection another gives back; until the limit is known (the first connection tells it)
// there is none.
class TLedgerSlots {
public:
    // The slots of ConnInfo's role, one object per connection string.
    static std::shared_ptr<TLedgerSlots> For(const std::string& ConnInfo);

    // A slot (true), or false as soon as Pooled says an open connection is free to take instead;
    // false also at Deadline (Taken then tells which).
    bool Take(std::chrono::steady_clock::time_point Deadline, const std::function<bool()>& Pooled);
    // A slot is given back (its connection closed) or a connection went back to a pool.
    void Give();
    void Pooled();
    // The role's CONNECTION LIMIT as the server has it (-1: none).
    void Limit(int RoleLimit);
    bool LimitKnown() const;
    int Open() const;

private:
    mutable std::mutex Mutex;
    std::condition_variable Wake;
    int InUse = 0;
    int Max = 0; // 0: no bound
    bool Known = false;
};

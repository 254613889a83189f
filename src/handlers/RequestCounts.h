#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// The requests this desk served and the card failures it answered, by kind and by reason, since
// the program started and today: for hotel IT's page and metrics.
class TRequestCounts {
public:
    void Request(std::string_view Kind);
    void Failure(std::string_view Reason);
    struct TCount {
        std::uint64_t Total = 0, Today = 0;
    };
    struct TSnapshot {
        std::map<std::string, TCount> Requests, Failures;
    };
    TSnapshot Snapshot();
    // When the newest request came (milliseconds since the epoch; 0: none yet).
    std::int64_t LastMs() const { return Last.load(); }

private:
    void TurnDay(); // holding Mutex
    std::mutex Mutex;
    std::string Day;
    TSnapshot Counts;
    std::atomic<std::int64_t> Last{0};
};

// The process's one record of it.
extern TRequestCounts RequestCounts;

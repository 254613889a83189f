#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What hotel IT's status page, metrics and health check show: every desk as it last reported
// (its Status answer on the ledger) and the hotel link's own figures. Nothing in it is a secret:
// no connection strings, passwords or guest names reach it.

struct TDeskView {
    std::string Desk, Computer, Version;
    std::string Encoders;     // the encoder numbers it registered, "1,3"
    std::string Encoder;      // ready, busy, hung, not-initialised
    std::string EncoderSince; // of a hung or busy call
    std::string Store;        // ok, failing, unused
    std::string Ledger;       // reachable, unreachable
    std::string KeyLink;      // connected, disconnected, or empty
    long Outbox = 0, Refused = 0;
    double OutboxAge = -1;   // seconds the oldest entry has waited, when told (-1: not told)
    std::string OutboxSince; // when it was made
    double SeenAgo = 0;      // seconds since its last report
    std::string SeenAt;      // when that was
    std::string LastCard;    // its last card operation
    std::string Listening;   // "port 8886", or why not
    struct TCount {
        std::uint64_t Total = 0, Today = 0;
    };
    std::map<std::string, TCount> Requests, Failures; // by kind, by reason
    // The newest refusal: when, the room, the reason's code, and how long ago when it was told.
    std::string RefusedAt, RefusedRoom, RefusedWhy, RefusedWords;
    double RefusedAgo = -1; // -1: none
};

// What a desk reports: Status (its Status answer), whether its port listens, and this process's
// request counts and newest refusal.
std::string DeskReportXml(const std::string& Status, const std::string& Listening);
// A desk's report read into a view; the fields it lacks stay empty.
TDeskView DeskViewFrom(const std::string& Desk, const std::string& Computer,
                       const std::string& Report);

// The link's own figures; the counters only ever grow.
class TKeyAnswerStats {
public:
    static constexpr double Buckets[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 60};
    void Answered(const std::string& Status, double Seconds);
    struct TSnapshot {
        bool Up = false;                              // filled in by whoever knows the link's state
        std::string Since;                            // of that state
        std::map<std::string, std::uint64_t> Answers; // by AS
        std::uint64_t Buckets[std::size(TKeyAnswerStats::Buckets)] = {};
        std::uint64_t Count = 0;
        double Sum = 0;
        double Median = 0, P95 = 0; // of the newest answers
        std::uint64_t Today = 0;    // keys answered today
    };
    TSnapshot Snapshot() const;

private:
    mutable std::mutex Mutex;
    TSnapshot State;
    std::vector<double> Recent; // the newest answers' seconds, for the page's median and p95
    std::string Day;            // of Today
};

struct TStatusView {
    std::vector<TDeskView> Desks;
    bool HasLink = false;
    TKeyAnswerStats::TSnapshot Link;
    std::string LedgerProblem; // why the desks' reports could not be read, or empty
    // The ledger's servers (host:port, as the connection string lists them; none for a desk
    // alone) and the one in use.
    std::vector<std::string> LedgerServers;
    std::string LedgerServer;
};

enum class TColour { Green, Amber, Red };
struct TVerdict {
    TColour Colour;
    std::string Why; // in Chinese, for the page and the health check
};
// Red: not seen for 15 s, or the encoder not answering; amber: a card waiting in the outbox for
// over 5 minutes (or at all, from a desk that does not say how long), a card refused in the last
// 10 minutes, or the store failing; green otherwise.
TVerdict Judge(const TDeskView& Desk);

// "/": the page for IT, in Chinese, refreshing itself every 5 s (no script needed).
std::string RenderPage(const TStatusView& View);
// "/metrics": the Prometheus text format.
std::string RenderMetrics(const TStatusView& View);
// "/health": JSON, overall "ok", "warning" or "critical" and each desk's colour, why and since.
std::string RenderHealth(const TStatusView& View);

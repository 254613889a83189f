#pragma once

#include "store/ledger/LedgerConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The hotel link's work on the ledger (the functions of hotel-link.sql), as the link and the
// desks call them, on one connection of the caller's that also hears the ledger's wake-ups
// (LISTEN). A broken connection is made again at the next call, and what it listened to with it.
// Not for two threads at once; every call throws ELedgerError.
class TKeyJobs {
public:
    using TConnect = std::function<std::unique_ptr<TLedgerConnection>()>;
    explicit TKeyJobs(TConnect AConnect);

    // The link's side.
    // Holds (or renews) the lease on the PMS's connection for Seconds: "" when held, else who
    // holds it.
    std::string HoldLink(const std::string& Who, int Seconds);
    void ReleaseLink(const std::string& Who);
    struct TAdded {
        std::optional<std::int64_t> Job;    // none when the encoder is offline
        std::optional<std::string> Answer;  // an earlier answer to the same request
        std::optional<std::string> Offline; // the encoder's last sign of life, "hh:mm" or ""
    };
    // Digest: the request's, when a repeat of it can be told (nullopt: none).
    TAdded Add(const std::optional<std::string>& Digest, int Encoder, const std::string& Request);
    struct TOutcome {
        std::string State; // "answered", "withdrawn", "taken" or "waiting"
        std::optional<std::string> Answer;
    };
    TOutcome Outcome(std::int64_t Job, const std::string& Interrupted, bool GiveUp);
    // The encoder the workstation map names for a PMS's workstation.
    std::optional<int> Workstation(const std::string& Name);
    // Ends the stay of the PMS's room in the records (a check-out no desk need settle), once per
    // Request; the room's lock key, nullopt when the room map has no such room.
    std::optional<std::string> CheckOut(const std::string& PmsRoom, const std::string& Register,
                                        const std::optional<std::string>& Request);

    // A desk's side.
    void EncoderSeen(int Encoder, const std::string& State);
    struct TJob {
        std::int64_t Id = 0;
        std::string Request;
    };
    std::optional<TJob> Take(int Encoder);
    bool Hold(std::int64_t Job);
    bool Answer(std::int64_t Job, const std::string& Answer);
    // Whether the ledger has a hotel link: a login role of the link's group.
    bool HotelLink();
    // The desk's report for hotel IT's page: its computer and its Status answer.
    void DeskReport(const std::string& Computer, const std::string& Report);
    // EncoderSeen and DeskReport in one statement; a Report of nullopt renews the last one's
    // time (false: there is none, send it whole).
    bool Beat(int Encoder, const std::string& State, const std::string& Computer,
              const std::optional<std::string>& Report);

    // Every desk's newest report, for the link's status page.
    struct TDeskReport {
        std::string Desk, Computer, Report;
        double SeenAgo = 0;   // seconds since it came
        std::string SeenAt;   // when, "yyyy-mm-dd hh:mm:ss" in the hotel's zone
        std::string Encoders; // the encoder numbers it registered, "1,3"
    };
    std::vector<TDeskReport> DeskReports();
    // The server the connection is on (host:port), empty while there is none.
    std::string Server() const;

    // Wake-ups on Channel from now on (also after a new connection).
    void Listen(const std::string& Channel);
    // Waits until a wake-up came or Until; how many came (0: none).
    int Await(TLedgerClock::time_point Until);

private:
    TLedgerConnection& Connection();
    TLedgerConnection::TResult Exec(const char* Name, const char* Sql,
                                    const std::vector<TLedgerValue>& Params);

    TConnect Connect;
    std::unique_ptr<TLedgerConnection> Open;
    std::set<std::string> Channels;
};

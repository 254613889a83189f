/*
 * Turns the hotel link's and the desks' requests into SQL statements on one lazily opened ledger
 * connection and reads the text results back into C++ values. Statements go through Exec, which
 * gets the connection from Connection() and gives it a fresh deadline. The connection and the set
 * of channels are shared state: Connection() replays the set as LISTENs whenever it opens a new
 * connection, so Listen may be called before there is one. Await uses the same connection, so a
 * statement and a wait can't overlap.
 */
#include "store/ledger/KeyJobs.h"

#include "store/ledger/PgConnInfo.h"

#include <chrono>
#include <thread>

namespace {

// A point in time, not a duration: it is taken anew for each statement, so a slow LISTEN doesn't
// use up the time of the statement after it.
TLedgerClock::time_point Deadline() {
    return TLedgerClock::now() + std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds);
}

} // namespace

TKeyJobs::TKeyJobs(TConnect AConnect) : Connect(std::move(AConnect)) {}

// The reference holds only until Open is reset, so callers fetch it again for each use.
TLedgerConnection& TKeyJobs::Connection() {
    if (Open && Open->Broken())
        Open.reset();
    if (!Open) {
        auto Made = Connect();
        if (!Made)
            throw ELedgerError(TLedgerFault::Setting, "", "this desk has no shared ledger");
        // Open is set only after the LISTENs succeed. If one throws, Made is destroyed and the
        // next call starts over, so no connection is kept that misses a channel. Identifier quotes
        // the name because LISTEN takes no bound parameters and folds unquoted names to lower
        // case.
        for (const auto& Channel : Channels)
            Made->Script("LISTEN " + Made->Identifier(Channel), Deadline());
        Open = std::move(Made);
    }
    return *Open;
}

// Name is prepared once per connection and its Sql is ignored after that, so a Name must stand for
// one Sql text only.
TLedgerConnection::TResult TKeyJobs::Exec(const char* Name, const char* Sql,
                                          const std::vector<TLedgerValue>& Params) {
    try {
        return Connection().Exec(Name, Sql, Params, Deadline());
    } catch (const ELedgerError&) {
        // A broken connection is dropped, but the statement isn't sent again: the server may have
        // carried it out before the answer was lost. After a refusal that leaves the connection
        // usable, Open is kept.
        if (Open && Open->Broken())
            Open.reset();
        throw;
    }
}

std::string TKeyJobs::HoldLink(const std::string& Who, int Seconds) {
    const auto Held = Exec("hold_link", "select public.velahostra_hold_link($1, $2::integer)",
                           {Who, std::to_string(Seconds)});
    return Held.Rows.at(0).at(0).value_or("");
}

void TKeyJobs::ReleaseLink(const std::string& Who) {
    Exec("release_link", "select public.velahostra_release_link($1)", {Who});
}

TKeyJobs::TAdded TKeyJobs::Add(const std::optional<std::string>& Digest, int Encoder,
                               const std::string& Request) {
    // Row is a copy; a reference would dangle, as the result it came from ends with this
    // statement.
    const auto Row =
        Exec("add_job",
             "select Job, Answer, Offline from public.velahostra_add_job($1, $2::integer, $3)",
             {Digest, std::to_string(Encoder), Request})
            .Rows.at(0);
    TAdded Added;
    if (Row.at(0))
        Added.Job = std::stoll(*Row[0]);
    Added.Answer = Row.at(1);
    Added.Offline = Row.at(2);
    return Added;
}

TKeyJobs::TOutcome TKeyJobs::Outcome(std::int64_t Job, const std::string& Interrupted,
                                     bool GiveUp) {
    const auto Row = Exec("job_outcome",
                          "select State, Answer from public.velahostra_job_outcome($1::bigint, $2, "
                          "$3::boolean)",
                          {std::to_string(Job), Interrupted, GiveUp ? "true" : "false"})
                         .Rows.at(0);
    // A null state becomes "", which is none of the named states.
    return {Row.at(0).value_or(""), Row.at(1)};
}

std::optional<int> TKeyJobs::Workstation(const std::string& Name) {
    const auto Found =
        Exec("workstation", "select EncoderNo from public.T_WorkstationMap where Workstation = $1",
             {Name});
    // No row and a null number both mean that the map names no encoder.
    if (Found.Rows.empty() || !Found.Rows[0][0])
        return std::nullopt;
    return std::stoi(*Found.Rows[0][0]);
}

std::optional<std::string> TKeyJobs::CheckOut(const std::string& PmsRoom,
                                              const std::string& Register,
                                              const std::optional<std::string>& Request) {
    return Exec("check_out", "select public.velahostra_check_out($1, $2, $3)",
                {PmsRoom, Register, Request})
        .Rows.at(0)
        .at(0);
}

void TKeyJobs::EncoderSeen(int Encoder, const std::string& State) {
    Exec("encoder_seen", "select public.velahostra_encoder_seen($1::integer, $2)",
         {std::to_string(Encoder), State});
}

std::optional<TKeyJobs::TJob> TKeyJobs::Take(int Encoder) {
    const auto Taken =
        Exec("take_job", "select Job, Asked from public.velahostra_take_job($1::integer)",
             {std::to_string(Encoder)});
    // A function in FROM can return no row or one row of nulls; either is read as no job.
    if (Taken.Rows.empty() || !Taken.Rows[0][0])
        return std::nullopt;
    return TJob{std::stoll(*Taken.Rows[0][0]), Taken.Rows[0][1].value_or("")};
}

// libpq's text form of a boolean is "t" or "f"; a null equals neither, so it counts as false.
bool TKeyJobs::Hold(std::int64_t Job) {
    return Exec("hold_job", "select public.velahostra_hold_job($1::bigint)", {std::to_string(Job)})
               .Rows.at(0)
               .at(0) == "t";
}

bool TKeyJobs::Answer(std::int64_t Job, const std::string& Answer) {
    return Exec("answer_job", "select public.velahostra_answer_job($1::bigint, $2)",
                {std::to_string(Job), Answer})
               .Rows.at(0)
               .at(0) == "t";
}

bool TKeyJobs::HotelLink() {
    const auto Found =
        Exec("hotel_link",
             "select exists (select from pg_auth_members m join pg_roles g on g.oid = m.roleid "
             "join pg_roles r on r.oid = m.member where g.rolname = 'velahostra_links' and "
             "r.rolcanlogin)",
             {});
    return Found.Rows.at(0).at(0) == "t";
}

void TKeyJobs::DeskReport(const std::string& Computer, const std::string& Report) {
    Exec("desk_report", "select public.velahostra_desk_report($1, $2)", {Computer, Report});
}

bool TKeyJobs::Beat(int Encoder, const std::string& State, const std::string& Computer,
                    const std::optional<std::string>& Report) {
    return Exec("desk_beat", "select public.velahostra_desk_beat($1::integer, $2, $3, $4)",
                {std::to_string(Encoder), State, Computer, Report})
               .Rows.at(0)
               .at(0) == "t";
}

std::vector<TKeyJobs::TDeskReport> TKeyJobs::DeskReports() {
    // The age is worked out by the server's clock alone, so a desk's clock can't distort it. max()
    // gives a null when T_Ledger is empty, and the session's zone then applies. A desk without
    // encoders gets "" for its list.
    const auto Found = Exec(
        "desk_reports",
        "select s.Desk, s.Computer, s.Report, extract(epoch from now() - s.Seen)::text, "
        "to_char(s.Seen at time zone coalesce((select max(l.TimeZone) from public.T_Ledger l), "
        "current_setting('TimeZone')), 'YYYY-MM-DD HH24:MI:SS'), "
        "coalesce((select string_agg(e.EncoderNo::text, ',' order by e.EncoderNo) from "
        "public.T_Encoders e where e.Desk = s.Desk), '') from public.T_DeskStatus s order by 1",
        {});
    std::vector<TDeskReport> Reports;
    for (const auto& Row : Found.Rows)
        Reports.push_back({Row.at(0).value_or(""), Row.at(1).value_or(""), Row.at(2).value_or(""),
                           std::stod(Row.at(3).value_or("0")), Row.at(4).value_or(""),
                           Row.at(5).value_or("")});
    return Reports;
}

std::string TKeyJobs::Server() const {
    return Open && !Open->Broken() ? Open->Server() : std::string();
}

void TKeyJobs::Listen(const std::string& Channel) {
    if (!Channels.insert(Channel).second)
        return;
    // Without a usable connection nothing is sent here; Connection() sends the LISTEN when it next
    // opens one.
    if (Open && !Open->Broken())
        Open->Script("LISTEN " + Open->Identifier(Channel), Deadline());
}

// Wake-ups that arrived during earlier statements are counted at once, even when Until has passed.
// Those sent while no connection was listening are not delivered later, so a caller can't take 0
// as proof that there is no work.
int TKeyJobs::Await(TLedgerClock::time_point Until) {
    auto& Listening = Connection();
    const int Heard = Listening.AwaitNotifications(Until);
    // A negative count means the connection is gone. It is thrown, not returned as 0, so that a
    // loss can't pass for a quiet wait; the next call connects and listens again.
    if (Heard < 0) {
        Open.reset();
        throw ELedgerError(TLedgerFault::Lost, "",
                           "the connection that hears the link's wake-ups broke");
    }
    return Heard;
}

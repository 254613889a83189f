/*
 * Passes the PMS's key requests to the desks through jobs on the shared ledger and waits for the
 * outcome. One thread renews a lease and reports through Held when this link gains or loses the
 * right to the PMS connection; another counts answer notifications in Answers and wakes the
 * callers waiting in Answer. Stopping and Answers are guarded by Mutex, while JobsMutex and
 * ReportsMutex each serialize one ledger connection. Answer holds JobsMutex for single calls only,
 * so many requests can wait at the same time.
 */
#include "service/HotelLink.h"

#include "card/IssueRequests.h"
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "link/KeyAnswer.h"
#include "link/KeyRead.h"
#include "link/KeyRequest.h"
#include "platform/DateTime.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <variant>

namespace {

// The lease on the PMS's connection, renewed every 3 s; a renewal may take a connection's time
// and a statement's before it fails.
constexpr int LeaseSeconds = 20;
constexpr auto RenewEvery = std::chrono::seconds(3);
// The longest one renewal is reckoned to take: connecting, one statement and a second to spare.
// HoldLease uses it to give up the lease before an attempt that might outlast it.
constexpr auto AttemptBudget = std::chrono::seconds(PgConnInfo::DefaultConnectSeconds) +
                               std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds) +
                               std::chrono::seconds(1);
constexpr auto LookEvery = std::chrono::seconds(1); // a job's outcome, wake-up or not

// The whole text must be a number from 1 up: "12" and "012" give 12, while "", "0", "-3", "12a", "
// 12" and a number too large for int give nullopt.
std::optional<int> Number(const std::string& Text) {
    int Value = 0;
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End != Text.data() + Text.size() || Value < 1)
        return std::nullopt;
    return Value;
}

std::string HostName() {
    char Name[256] = {};
    ::gethostname(Name, sizeof Name - 1);
    return Name;
}

} // namespace

THotelLink::THotelLink(const TSysOption& AOptions, TLogFile& ALog, std::string AConnInfo,
                       const std::string& Dir, THeld AHeld)
    : Options(AOptions), Log(ALog), ConnInfo(PgConnInfo::WithDefaults(AConnInfo)),
      Held(std::move(AHeld)), Who(HostName() + ":" + Dir) {
    // The pipe comes before the threads and the TKeyJobs objects because Connect passes its read
    // end to each connection.
    if (::pipe2(AbortPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe for the link's stop");
    Jobs = std::make_unique<TKeyJobs>([this] { return Connect(); });
    // A connection of its own, so that reading desk reports does not queue behind the jobs in
    // JobsMutex.
    Reports = std::make_unique<TKeyJobs>([this] { return Connect(); });
    Lease = std::thread([this] { HoldLease(); });
    Hearing = std::thread([this] { HearAnswers(); });
}

// The notification ends waits on Changed and the byte in the pipe is for waits inside a ledger
// connection; either alone would leave a thread sleeping. The pipe is closed only after both
// joins, since the threads' connections use its descriptor until then.
THotelLink::~THotelLink() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    Changed.notify_all();
    [[maybe_unused]] const auto Written = ::write(AbortPipe[1], "x", 1);
    Hearing.join();
    Lease.join();
    ::close(AbortPipe[0]);
    ::close(AbortPipe[1]);
}

std::unique_ptr<TLedgerConnection> THotelLink::Connect() {
    // However long the string lets a connection take: the lease's timing counts on this bound.
    return std::make_unique<TLedgerConnection>(
        ConnInfo,
        TLedgerClock::now() + std::chrono::seconds(std::min(PgConnInfo::ConnectSeconds(ConnInfo),
                                                            PgConnInfo::DefaultConnectSeconds)),
        AbortPipe[0]);
}

// Held is called on this thread without Mutex, and only when Holding changes. An empty holder from
// HoldLink means the lease is ours; otherwise it is the name of the link that has it.
void THotelLink::HoldLease() {
    TKeyJobs Leases([this] { return Connect(); });
    bool Holding = false;
    std::string LastHolder, LastProblem;
    // When the newest renewal that held was sent: the lease runs at least LeaseSeconds from then.
    auto HeldSince = std::chrono::steady_clock::now();
    const auto Drop = [&](const std::string& Why) {
        Log.Write("酒店钥匙接口失去租约" + Why + "，断开 PMS 连接");
        Holding = false;
        Held(*this, false);
    };
    for (;;) {
        const auto Sent = std::chrono::steady_clock::now();
        // Given up before it could run out on the server while an attempt hangs: never two
        // links at the PMS.
        if (Holding && Sent + AttemptBudget >= HeldSince + std::chrono::seconds(LeaseSeconds))
            Drop("（共享房间记录服务器无法续租）");
        std::string Holder;
        bool Asked = false;
        try {
            Holder = Leases.HoldLink(Who, LeaseSeconds);
            Asked = true;
            LastProblem.clear();
        } catch (const ELedgerError& Error) {
            if (Error.what() != LastProblem)
                Log.Write(std::string("酒店钥匙接口无法续租共享房间记录服务器上的租约：") +
                          Error.what());
            LastProblem = Error.what();
        }
        if (Asked && Holder.empty()) {
            // The time of sending, not of the answer: the server starts the lease later than this,
            // so the reckoning here errs on the early side.
            HeldSince = Sent;
            if (!Holding) {
                Log.Write("酒店钥匙接口取得 PMS 连接的租约（" + Who + "）");
                Holding = true;
                Held(*this, true);
            }
        } else if (Holding && Asked) {
            Drop("（现由 " + Holder + " 持有）");
        }
        // Logged once per holder. A failed attempt leaves Holder empty and so clears LastHolder,
        // after which the same holder is logged again.
        if (Asked && !Holder.empty() && Holder != LastHolder)
            Log.Write("酒店钥匙接口等待：PMS 连接的租约由 " + Holder + " 持有，租约结束后接手");
        LastHolder = Holder;
        std::unique_lock Lock(Mutex);
        // Counted from the sending: an attempt that took 2 s is followed by a wait of 1 s, and one
        // that took longer than 3 s by the next attempt at once.
        if (Changed.wait_until(Lock, Sent + RenewEvery, [this] { return Stopping; }))
            break;
    }
    // Held(false) comes before the release; the other way round, another link could take the lease
    // while this one still counts as the holder.
    if (Holding) {
        Held(*this, false);
        try {
            // A fresh connection: the stop has made the others' waits end.
            TLedgerConnection Last(ConnInfo, TLedgerClock::now() + std::chrono::seconds(3), -1);
            Last.Exec("", "select public.velahostra_release_link($1)", {Who},
                      TLedgerClock::now() + std::chrono::seconds(3));
        } catch (const std::exception&) {
            // it runs out on its own
        }
    }
}

// Notifications only say that some job was answered, not which, so they are added to one counter
// and each waiting request looks at its own job.
void THotelLink::HearAnswers() {
    TKeyJobs Listener([this] { return Connect(); });
    Listener.Listen("velahostra_answers");
    for (;;) {
        {
            std::lock_guard Lock(Mutex);
            if (Stopping)
                return;
        }
        int Heard = 0;
        try {
            Heard = Listener.Await(TLedgerClock::now() + std::chrono::seconds(30));
        } catch (const ELedgerError& Error) {
            if (Error.Fault == TLedgerFault::Stopped)
                return;
            // Answers announced while the connection is down go uncounted here; the look each
            // second in Answer finds them. The pause keeps a dead server from being tried in a
            // tight loop.
            std::unique_lock Lock(Mutex);
            Changed.wait_for(Lock, std::chrono::seconds(1), [this] { return Stopping; });
            continue;
        }
        if (Heard > 0) {
            std::lock_guard Lock(Mutex);
            Answers += static_cast<std::uint64_t>(Heard);
            Changed.notify_all();
        }
    }
}

TKeyWork THotelLink::Work() {
    TKeyWork Work;
    // The function keeps a pointer to this link, which must outlive the TKeyWork. The time
    // recorded runs from the call to the answer, waiting for the desk included; an answer without
    // AS is counted under "?".
    Work.Answer = [this](const KeyRecord::TRecord& Record, TKeyJobKind Kind,
                         const std::atomic<bool>& Ended) {
        const auto Asked = std::chrono::steady_clock::now();
        auto Answered = Answer(Record, Kind, Ended);
        Answers_.Answered(
            Answered.Field("AS").value_or("?"),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Asked).count());
        return Answered;
    };
    Work.AtOnce = 64; // many desks' keys at once; each desk makes its own one by one
    return Work;
}

std::vector<TKeyJobs::TDeskReport> THotelLink::DeskReports() {
    std::lock_guard Lock(ReportsMutex);
    return Reports->DeskReports();
}

// Read from the connection string alone, so it works while the ledger is down. A string that
// cannot be parsed gives an empty list.
std::vector<std::string> THotelLink::LedgerServers() const {
    std::vector<std::string> Shown;
    try {
        for (const auto& Host : PgConnInfo::Hosts(ConnInfo))
            Shown.push_back(Host.Shown);
    } catch (const std::invalid_argument&) { // the connection says why
    }
    return Shown;
}

std::string THotelLink::LedgerServer() {
    std::lock_guard Lock(ReportsMutex);
    return Reports->Server();
}

// The encoder's number, or the reason there is none. KC goes before WS: a KC that is no number is
// refused even when WS would lead to a desk, while an empty KC counts as absent.
std::variant<int, std::string> THotelLink::Route(const KeyRecord::TRecord& Record) {
    if (const auto Encoder = Record.Field("KC"); Encoder && !Encoder->empty()) {
        if (const auto Found = Number(*Encoder))
            return *Found;
        return std::string("发卡器号 KC 须为数字");
    }
    if (const auto Station = Record.Field("WS"); Station && !Station->empty()) {
        std::lock_guard Lock(JobsMutex);
        if (const auto Found = Jobs->Workstation(*Station))
            return *Found;
        return std::string("工作站 WS 不在工作站对照表中");
    }
    return std::string("请求未指明发卡器 KC 或工作站 WS");
}

KeyRecord::TRecord THotelLink::Answer(const KeyRecord::TRecord& Record, TKeyJobKind Kind,
                                      const std::atomic<bool>& Ended) {
    // A read request expects another form of answer than the other kinds, so every refusal below
    // goes through here.
    const auto Refused = [&](std::string_view Status, const std::string& Reason) {
        return Kind == TKeyJobKind::Read ? KeyReadRefusal(Record, Status, Reason)
                                         : KeyAnswer(Record, Status, Reason, {});
    };
    const auto Decoded = [&](const std::string& Words) {
        const auto Body =
            std::string_view(Words).substr(1, Words.size() >= 2 ? Words.size() - 2 : 0);
        if (auto Parsed = KeyRecord::Parse(Body))
            return *Parsed;
        return Refused("UR", "发卡前台的应答无法读取");
    };
    const bool CheckOut = Kind == TKeyJobKind::Delete;
    // A check-out the desk could not settle is settled here: the stay ends on the ledger, and
    // only the card on the encoder (if any) stays as it was.
    const auto Settle = [&](const std::string& Said) {
        const auto Room = Record.Field("RN").value_or("");
        const auto Id = DeleteRepeatKey(Record);
        std::optional<std::string> LockKey;
        {
            std::lock_guard Lock(JobsMutex);
            LockKey = Jobs->CheckOut(Room, Record.Field("G#").value_or(""),
                                     Id.empty() ? std::nullopt : std::optional(Id));
        }
        if (!LockKey) {
            Log.Write("酒店钥匙接口：退房请求无法执行: 房间 " + Room + ": 房间号不在房间对照表中");
            return Refused("UR", "房间号不在房间对照表中");
        }
        Log.Write("酒店钥匙接口：房间 " + Room + "(" + *LockKey + ") 已退房" +
                  (Said.empty() ? std::string() : "：" + Said));
        return KeyAnswer(Record, "OK", Said, {});
    };
    try {
        // Checked before anything else because a check-out may be settled here without a desk: a
        // misread field could end the wrong stay.
        if (CheckOut && !Record.Unreadable.empty())
            return Refused("UR", "请求中有无法读取的字段");
        if (CheckOut && Record.Field("RN").value_or("").empty())
            return Refused("UR", "请求中没有房间号");
        const auto Routed = Route(Record);
        if (const auto* Reason = std::get_if<std::string>(&Routed)) {
            // A record that has a KC or WS field, even an empty one, gets the reason in its
            // answer; one with neither is settled without a remark.
            if (CheckOut) // no encoder named: no card to erase
                return Settle(Record.Field("KC") || Record.Field("WS") ? "已退房；" + *Reason : "");
            return Refused("DN", *Reason);
        }
        const int Encoder = std::get<int>(Routed);
        const std::string Offline = "发卡器 " + std::to_string(Encoder) + " 离线";
        const std::string Request = KeyRecord::Encode(Record);
        // A request the PMS sends again after a lost link is the same job: its first answer.
        std::optional<std::string> Digest;
        // Without both DA and TI, two separate requests could have the same text, so no digest is
        // passed and they are not taken for a repeat.
        if (Record.Field("DA") && Record.Field("TI"))
            Digest = Sha256Hex(Request);
        int Keys = 1;
        // A missing, unreadable or zero K# counts as 1 and 12 is cut to 9. With
        // KeyLinkAnswerSeconds at 30, 3 keys may take 90 s and 12 keys 270 s.
        if (const auto Count = Record.Field("K#"))
            Keys = std::clamp(Number(*Count).value_or(1), 1, 9);
        const auto Until = std::chrono::steady_clock::now() +
                           std::chrono::seconds(std::max(Options.KeyLinkAnswerSeconds, 1) * Keys);
        TKeyJobs::TAdded Added;
        {
            std::lock_guard Lock(JobsMutex);
            Added = Jobs->Add(Digest, Encoder, Request);
        }
        // An answer already on the ledger is returned at once. With neither an answer nor a job
        // the encoder is offline: a check-out is settled all the same, anything else gets RY.
        if (Added.Answer)
            return Decoded(*Added.Answer);
        if (!Added.Job) {
            if (CheckOut)
                return Settle("已退房；" + Offline + "，卡未注销");
            return Refused("RY", Offline + (Added.Offline && !Added.Offline->empty()
                                                ? "（自 " + *Added.Offline + "）"
                                                : ""));
        }
        // Encoded once because the same words serve twice: Outcome is given them as the answer for
        // an interrupted job, and a check-out recognizes that case below by comparing with them.
        const std::string Interrupted =
            KeyRecord::Encode(Refused("UR", "上次写卡被中断，请先读卡"));
        for (;;) {
            // Decided before the look and passed to Outcome, so the last look both fetches an
            // answer that has just come in and can withdraw a job no desk has taken.
            bool GiveUp = std::chrono::steady_clock::now() >= Until || Ended;
            {
                std::lock_guard Lock(Mutex);
                GiveUp = GiveUp || Stopping;
            }
            // Counted before the look: an answer heard while the job is looked at is not lost.
            std::uint64_t Seen = 0;
            {
                std::lock_guard Lock(Mutex);
                Seen = Answers;
            }
            TKeyJobs::TOutcome Outcome;
            {
                std::lock_guard Lock(JobsMutex);
                Outcome = Jobs->Outcome(*Added.Job, Interrupted, GiveUp);
            }
            if (Outcome.Answer && CheckOut && *Outcome.Answer == Interrupted)
                return Settle("已退房；注销卡被中断，请先读卡");
            if (Outcome.Answer)
                return Decoded(*Outcome.Answer);
            // Withdrawn means no desk will work on the job any more, so the PMS may send a new
            // request. The case after it is a job still in a desk's hands.
            if (Outcome.State == "withdrawn")
                return CheckOut ? Settle("已退房；发卡器未及时接单，卡未注销")
                                : Refused("RY", "发卡器 " + std::to_string(Encoder) +
                                                    " 未能及时接单，请重试");
            if (GiveUp) // the desk works on: a repeat of the request gets its outcome
                return CheckOut ? Settle("已退房；发卡器仍在注销卡")
                                : Refused("RY", "仍在写卡，稍后重发同一请求得结果");
            std::unique_lock Lock(Mutex);
            // If Answers was 7 when read into Seen and became 8 during the look, the condition
            // holds at once and the loop looks again without sleeping. Ended is not part of the
            // condition, so it is noticed after a second at the latest.
            Changed.wait_until(Lock, std::min(Until, std::chrono::steady_clock::now() + LookEvery),
                               [&] { return Stopping || Answers != Seen; });
        }
    } catch (const ELedgerError& Error) {
        // Covers Route and Settle too. RY asks the PMS to repeat the request, since a failed call
        // does not show whether the ledger took the job.
        Log.Write(std::string("酒店钥匙接口：") + Error.what());
        return Refused("RY", "共享房间记录服务器无法连接，请重试");
    }
}

#include "store/ledger/PgRecordStore.h"

#include "platform/Text.h"
#include "store/StoredTime.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Idle connections kept for the next requests; more are open only while requests run at once.
// A hotel's server then serves dozens of desks within PostgreSQL's default max_connections.
constexpr size_t MaxIdle = 2;

TLedgerValue Time(TDateTime Value) {
    if (Value == 0)
        return std::nullopt;
    return StoredTime::Format(Value);
}

TLedgerValue TextValue(const std::string& Value) {
    return Value;
}

const char* const RoomTimeSql = "select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') "
                                "from T_Room where RoomNo = $1";
// Desks racing on one room's first card leave one row holding the latest time.
const char* const RoomSetSql =
    "insert into T_Room(RoomNo, LastCheckInTime) values ($1, $2::timestamp) on conflict (RoomNo) "
    "do update set LastCheckInTime = excluded.LastCheckInTime returning (xmax = 0) as added";
// The same, where this time may already have been stored, or a newer first card since.
const char* const RoomSetIfNewerSql =
    "insert into T_Room(RoomNo, LastCheckInTime) values ($1, $2::timestamp) on conflict (RoomNo) "
    "do update set LastCheckInTime = excluded.LastCheckInTime where T_Room.LastCheckInTime is "
    "null or T_Room.LastCheckInTime < excluded.LastCheckInTime returning (xmax = 0) as added";
// A copy card's room keeps a time another desk stored first.
const char* const RoomAddSql = "insert into T_Room(RoomNo, LastCheckInTime) values ($1, "
                               "$2::timestamp) on conflict (RoomNo) do nothing";
const char* const RecordAddSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk, RecordKey) values ($1, $2, "
    "$3, $4, $5::timestamp, $6::timestamp, $7::timestamp, $8, $9, $10::timestamp, $11, $12) on "
    "conflict (RecordKey) do nothing";
const char* const RecordAddWithIdSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk, RecordKey, RequestId, "
    "Outcome) values ($1, $2, $3, $4, $5::timestamp, $6::timestamp, $7::timestamp, $8, $9, "
    "$10::timestamp, $11, $12, nullif($13, ''), $14) on conflict (RecordKey) do nothing";
const char* const RecordAddWithFingerprintSql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk, RecordKey, RequestId, "
    "Outcome, Fingerprint) values ($1, $2, $3, $4, $5::timestamp, $6::timestamp, $7::timestamp, "
    "$8, $9, $10::timestamp, $11, $12, nullif($13, ''), $14, nullif($15, '')) on conflict "
    "(RecordKey) do update set RegisterId = excluded.RegisterId, CardNo = excluded.CardNo, "
    "RoomNo = excluded.RoomNo, CardType = excluded.CardType, LastCheckInTime = "
    "excluded.LastCheckInTime, CheckInTime = excluded.CheckInTime, CheckOutTime = "
    "excluded.CheckOutTime, IsCopy = excluded.IsCopy, GuestName = excluded.GuestName, "
    "OpratingTime = excluded.OpratingTime, Desk = excluded.Desk, RequestId = excluded.RequestId, "
    "Outcome = excluded.Outcome, Fingerprint = excluded.Fingerprint where "
    "T_IssueCardRecord.Outcome = 'running'";
const char* const RequestOutcomeSql =
    "select left(coalesce(CardNo, ''), 32), left(coalesce(Outcome, ''), 32), "
    "left(coalesce(Fingerprint, ''), 64), left(coalesce(RoomNo, ''), 64) from T_IssueCardRecord "
    "where md5(RequestId) = md5($1) and RequestId = "
    "$1 and coalesce(Outcome, '') <> 'busy' order by OpratingTime desc nulls last, Id desc "
    "limit 1";
// A ledger set up before requests had fingerprints.
const char* const RequestOutcomeWithoutFingerprintSql =
    "select left(coalesce(CardNo, ''), 32), left(coalesce(Outcome, ''), 32), '', "
    "left(coalesce(RoomNo, ''), 64) from T_IssueCardRecord where md5(RequestId) = md5($1) and "
    "RequestId = $1 and coalesce(Outcome, "
    "'') <> 'busy' order by OpratingTime desc nulls last, Id desc limit 1";
// A ledger set up before records had keys.
const char* const RecordAddWithoutKeySql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk) values ($1, $2, $3, $4, "
    "$5::timestamp, $6::timestamp, $7::timestamp, $8, $9, $10::timestamp, $11)";

TLedgerClock::time_point StatementDeadline() {
    return TLedgerClock::now() + std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds);
}

// A record's values in the order of the record statements' parameters, up to Desk.
std::vector<TLedgerValue> RecordValues(const TIssueRecord& R, const std::string& Desk) {
    return {TextValue(R.RegisterId), TextValue(R.CardNo),
            TextValue(R.RoomNo),     std::to_string(R.CardType),
            Time(R.LastCheckInTime), Time(R.CheckInTime),
            Time(R.CheckOutTime),    R.IsCopy ? "true" : "false",
            TextValue(R.GuestName),  Time(R.OpratingTime),
            TextValue(Desk)};
}

// The record statement with its key, request id and outcome, and, where the ledger keeps them,
// the request's fingerprint.
TLedgerConnection::TStatement RecordWithId(const TIssueRecord& R, const std::string& Desk,
                                           bool Fingerprint) {
    auto Values = RecordValues(R, Desk);
    Values.push_back(R.RecordKey.empty() ? TLedgerValue() : R.RecordKey);
    Values.push_back(TextValue(R.RequestId));
    Values.push_back(TextValue(R.Outcome));
    if (!Fingerprint)
        return {"record_add_id", RecordAddWithIdSql, std::move(Values)};
    Values.push_back(TextValue(R.Fingerprint));
    return {"record_add_fingerprint", RecordAddWithFingerprintSql, std::move(Values)};
}

TLedgerConnection::TStatement RoomSet(const std::string& RoomNo, TDateTime LastCheckInTime,
                                      bool Repeat) {
    return Repeat ? TLedgerConnection::TStatement{"room_set_newer",
                                                  RoomSetIfNewerSql,
                                                  {TextValue(RoomNo), Time(LastCheckInTime)}}
                  : TLedgerConnection::TStatement{
                        "room_set", RoomSetSql, {TextValue(RoomNo), Time(LastCheckInTime)}};
}

TRecordStore::TRoomUpdate RoomUpdate(const TLedgerConnection::TResult& Result) {
    // No row from the repeat: the first run stored the time, or a newer first card came since.
    if (Result.Rows.empty())
        return {1, false};
    const bool Added = Result.Rows[0][0] == "t";
    return {Added ? 0 : 1, Added};
}

} // namespace

// One connection for one operation; back to the pool unless it broke.
class TPgRecordStore::TLease {
public:
    explicit TLease(TPgRecordStore& AStore) : Store(AStore) {}
    ~TLease() { Release(); }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;

    // Runs Body(Connection, Repeat) with one statement. When the connection breaks under it,
    // Body runs once more on a new connection with Repeat true: it must then use a form that is
    // safe whether or not the first run took effect.
    template <class TBody> auto Run(TBody&& Body) {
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
        Connection = Store.Connect();
    }
    void Release() {
        if (!Connection || Connection->Broken())
            return;
        std::lock_guard Lock(Store.Mutex);
        if (Store.Idle.size() < MaxIdle)
            Store.Idle.push_back(std::move(Connection));
    }

    TPgRecordStore& Store;
    std::unique_ptr<TLedgerConnection> Connection;
};

std::string TPgRecordStore::ThisDesk() {
    char Name[256] = {};
    if (::gethostname(Name, sizeof Name - 1) != 0)
        return "unknown";
    return Name;
}

TPgRecordStore::TPgRecordStore(std::string Given, std::string ADesk)
    : Desk(std::move(ADesk)), AbortFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ReadError = PgConnInfo::Refusal(Given);
    if (ReadError.empty())
        ConnInfo = PgConnInfo::WithDefaults(Given);
}

std::unique_ptr<TPgRecordStore> TPgRecordStore::Unreadable(std::string Why, std::string Desk) {
    auto Store = std::make_unique<TPgRecordStore>("", std::move(Desk));
    Store->ReadError = std::move(Why);
    return Store;
}

TPgRecordStore::~TPgRecordStore() {
    Idle.clear();
    if (AbortFd >= 0)
        ::close(AbortFd);
}

void TPgRecordStore::Abort() {
    if (AbortFd >= 0) {
        const std::uint64_t One = 1;
        [[maybe_unused]] const auto Written = ::write(AbortFd, &One, sizeof One);
    }
}

std::unique_ptr<TLedgerConnection> TPgRecordStore::Connect() {
    if (!ReadError.empty())
        throw ELedgerError(TLedgerFault::Setting, "", ReadError);
    // Each listed server may take the whole connect time-out; the constructor bounds each.
    const auto Deadline = TLedgerClock::now() + std::chrono::hours(1);
    return std::make_unique<TLedgerConnection>(ConnInfo, Deadline, AbortFd);
}

void TPgRecordStore::Open() {
    TLease Lease(*this);
    Lease.Run([](TLedgerConnection& C, bool) {
        return C.Exec("room_time", RoomTimeSql, {TextValue("")}, StatementDeadline());
    });
}

void TPgRecordStore::Ping(std::chrono::milliseconds Wait) {
    TLease Lease(*this);
    Lease.Run([Wait](TLedgerConnection& C, bool) {
        return C.Exec("ping", "select 1", {}, TLedgerClock::now() + Wait);
    });
}

std::optional<TDateTime> TPgRecordStore::RoomTime(const std::string& RoomNo) {
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_time", RoomTimeSql, {TextValue(RoomNo)}, StatementDeadline());
    });
    if (Result.Rows.empty())
        return std::nullopt;
    if (!Result.Rows[0][0])
        return 0;
    return StoredTime::Parse(*Result.Rows[0][0]);
}

TRecordStore::TRoomUpdate TPgRecordStore::UpdateRoom(const std::string& RoomNo,
                                                     TDateTime LastCheckInTime) {
    TLease Lease(*this);
    return RoomUpdate(Lease.Run([&](TLedgerConnection& C, bool Repeat) {
        const auto Statement = RoomSet(RoomNo, LastCheckInTime, Repeat);
        return C.Exec(Statement.Name, Statement.Sql, Statement.Params, StatementDeadline());
    }));
}

bool TPgRecordStore::UpdateRoomIfNewer(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_set_newer", RoomSetIfNewerSql,
                      {TextValue(RoomNo), Time(LastCheckInTime)}, StatementDeadline());
    });
    return !Result.Rows.empty();
}

bool TPgRecordStore::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_add", RoomAddSql, {TextValue(RoomNo), Time(LastCheckInTime)},
                      StatementDeadline());
    });
    return Result.Affected == 1;
}

int TPgRecordStore::InterruptRunning() {
    if (NoRequestIds)
        return 0;
    TLease Lease(*this);
    try {
        return static_cast<int>(
            Lease
                .Run([&](TLedgerConnection& C, bool) {
                    return C.Exec("interrupt_running",
                                  "update T_IssueCardRecord set Outcome = 'interrupted' where "
                                  "Outcome = 'running' and (Desk = $1 or Desk = session_user)",
                                  {TextValue(Desk)}, StatementDeadline());
                })
                .Affected);
    } catch (const ELedgerError& Error) {
        if (Error.Fault != TLedgerFault::NoSchema)
            throw;
        NoRequestIds = true;
        return 0;
    }
}

void TPgRecordStore::AddIssueRecord(const TIssueRecord& R) {
    const std::vector<TLedgerValue> Values = RecordValues(R, Desk);
    TLease Lease(*this);
    Lease.Run([&](TLedgerConnection& C, bool Repeat) {
        if (!NoRequestIds && !NoFingerprints) {
            const auto Statement = RecordWithId(R, Desk, true);
            try {
                return C.Exec(Statement.Name, Statement.Sql, Statement.Params, StatementDeadline());
            } catch (const ELedgerError& Error) {
                if (Error.Fault != TLedgerFault::NoSchema)
                    throw;
                NoFingerprints = true;
            }
        }
        // Only the newest statement replaces a running record: elsewhere it must not be kept.
        if (R.Outcome == RunningOutcome)
            return TLedgerConnection::TResult{};
        if (!NoRequestIds) {
            const auto Statement = RecordWithId(R, Desk, false);
            try {
                return C.Exec(Statement.Name, Statement.Sql, Statement.Params, StatementDeadline());
            } catch (const ELedgerError& Error) {
                if (Error.Fault != TLedgerFault::NoSchema)
                    throw;
                NoRequestIds = true;
            }
        }
        if (!NoRecordKeys) {
            auto Keyed = Values;
            Keyed.push_back(R.RecordKey.empty() ? TLedgerValue() : R.RecordKey);
            try {
                return C.Exec("record_add", RecordAddSql, Keyed, StatementDeadline());
            } catch (const ELedgerError& Error) {
                if (Error.Fault != TLedgerFault::NoSchema)
                    throw;
                NoRecordKeys = true;
            }
        }
        // Without keys a repeat could add the record twice: better one missing than two.
        if (Repeat)
            return TLedgerConnection::TResult{};
        return C.Exec("record_add_old", RecordAddWithoutKeySql, Values, StatementDeadline());
    });
}

TPgRecordStore::TFirstCard TPgRecordStore::UpdateRoomAndAddRecord(const std::string& RoomNo,
                                                                  TDateTime LastCheckInTime,
                                                                  const TIssueRecord& Record) {
    TFirstCard Out;
    // The record alone, by the statement the ledger's schema takes.
    const auto AddAlone = [&] {
        try {
            AddIssueRecord(Record);
        } catch (const std::exception&) {
            Out.RecordError = std::current_exception();
        }
        return Out;
    };
    if (NoRequestIds) {
        Out.Room = UpdateRoom(RoomNo, LastCheckInTime);
        return AddAlone();
    }
    TLease Lease(*this);
    // A repeat after a broken connection is safe for both: the room only takes a newer time, the
    // record is not added twice (its key).
    auto Outcomes = Lease.Run([&](TLedgerConnection& C, bool Repeat) {
        return C.ExecTogether(
            {RoomSet(RoomNo, LastCheckInTime, Repeat), RecordWithId(Record, Desk, !NoFingerprints)},
            StatementDeadline());
    });
    if (const auto* Error = std::get_if<ELedgerError>(&Outcomes[0]))
        Out.RoomError = std::make_exception_ptr(*Error);
    else
        Out.Room = RoomUpdate(std::get<TLedgerConnection::TResult>(Outcomes[0]));
    if (const auto* Error = std::get_if<ELedgerError>(&Outcomes[1])) {
        // Refused whole for a column an older schema lacks: nothing was added.
        if (Error->Fault == TLedgerFault::NoSchema)
            return AddAlone();
        Out.RecordError = std::make_exception_ptr(*Error);
    }
    return Out;
}

std::optional<TRequestOutcome> TPgRecordStore::RequestOutcome(const std::string& RequestId) {
    if (NoRequestIds)
        return std::nullopt;
    TLease Lease(*this);
    try {
        const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
            if (!NoFingerprints) {
                try {
                    return C.Exec("request_outcome", RequestOutcomeSql, {TextValue(RequestId)},
                                  StatementDeadline());
                } catch (const ELedgerError& Error) {
                    if (Error.Fault != TLedgerFault::NoSchema)
                        throw;
                    NoFingerprints = true;
                }
            }
            return C.Exec("request_outcome_old", RequestOutcomeWithoutFingerprintSql,
                          {TextValue(RequestId)}, StatementDeadline());
        });
        if (Result.Rows.empty())
            return std::nullopt;
        const auto V = [&](size_t I) { return Result.Rows[0][I].value_or(""); };
        return TRequestOutcome{V(0), V(1), V(2), V(3)};
    } catch (const ELedgerError& Error) {
        if (Error.Fault != TLedgerFault::NoSchema)
            throw;
        NoRequestIds = true;
        return std::nullopt;
    }
}

namespace {

std::string StoredText(const char* Column) {
    return std::string("coalesce(to_char(") + Column + ", 'YYYY-MM-DD HH24:MI:SS.MS'), '')";
}

// A text column clipped by the server: a huge stored value never travels to a desk. A guest name
// comes one character longer than an answer shows, so the answer can mark the cut.
std::string Clipped(const char* Column, int Characters) {
    return std::string("left(coalesce(") + Column + ", ''), " + std::to_string(Characters) + ")";
}

// The columns of a TIssueRow, in its order; the outcome where the ledger has one.
std::string RowColumns(bool WithOutcome) {
    return "select " + StoredText("OpratingTime") + ", " + Clipped("RoomNo", 64) + ", " +
           Clipped("CardNo", 32) + ", " + Clipped("RegisterId", 128) + ", " +
           Clipped("GuestName", 257) + ", " + StoredText("LastCheckInTime") + ", " +
           StoredText("CheckInTime") + ", " + StoredText("CheckOutTime") +
           ", coalesce(IsCopy, false), " + Clipped("Desk", 64) + ", " +
           (WithOutcome ? Clipped("Outcome", 32) : "''") +
           ", GuestName is null, Id from T_IssueCardRecord";
}

// Texts as an array literal: every one quoted, its quotes and backslashes escaped.
std::string TextArray(const std::vector<std::string>& Texts) {
    std::string Array = "{";
    for (const auto& Text : Texts) {
        Array += Array.size() > 1 ? ",\"" : "\"";
        for (const char C : Text)
            Array += (C == '"' || C == '\\' ? "\\" : "") + std::string(1, C);
        Array += '"';
    }
    return Array + "}";
}

std::vector<TIssueRow> ReadRows(const TLedgerConnection::TResult& Result) {
    std::vector<TIssueRow> Rows;
    for (const auto& R : Result.Rows) {
        const auto V = [&R](size_t I) { return R[I].value_or(""); };
        Rows.push_back({V(0),
                        V(1),
                        V(2),
                        V(3),
                        V(4),
                        V(5),
                        V(6),
                        V(7),
                        V(8) == "t",
                        V(9),
                        V(10),
                        V(11) == "t",
                        std::stoll(R[12].value_or("0")),
                        {}});
    }
    return Rows;
}

} // namespace

TCardRecords TPgRecordStore::CardRecords(const std::string& CardNo) {
    TCardRecords Found = WithOutcomes([&](bool Ids) { return CardRecords(CardNo, Ids); });
    NamePmsRooms(RowsOf(Found));
    return Found;
}

void TPgRecordStore::NamePmsRooms(const std::vector<TIssueRow*>& Rows) {
    ::NamePmsRooms(Rows, [this](const std::vector<std::string>& Keys) {
        TLease Lease(*this);
        const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
            return C.Exec("pms_rooms",
                          "select left(LockKey, 64), left(PmsRoom, 64) from T_RoomMap where "
                          "LockKey = any($1::text[])",
                          {TextArray(Keys)}, StatementDeadline());
        });
        std::vector<std::pair<std::string, std::string>> Pairs;
        for (const auto& Row : Result.Rows)
            Pairs.emplace_back(Row[0].value_or(""), Row[1].value_or(""));
        return Pairs;
    });
}

TCardRecords TPgRecordStore::CardRecords(const std::string& CardNo, bool Ids) {
    TCardRecords Found;
    if (CardNo == "0")
        return Found;
    const std::string Made = Ids ? " and coalesce(Outcome, '') = ''" : "";
    const std::string MadeOrErased =
        Ids ? std::string(" and coalesce(Outcome, '') in ('', '") + ErasedOutcome + "')" : "";
    const auto Run = [&](const char* Name, const std::string& Sql,
                         const std::vector<TLedgerValue>& Values) {
        TLease Lease(*this);
        const auto Rows = ReadRows(Lease.Run([&](TLedgerConnection& C, bool) {
            return C.Exec(Name, Sql, Values, StatementDeadline());
        }));
        return Rows.empty() ? std::nullopt : std::optional<TIssueRow>(Rows.front());
    };
    Found.Newest = Run(Ids ? "card_newest" : "card_newest_old",
                       RowColumns(Ids) + " where CardNo = $1" + MadeOrErased +
                           " order by OpratingTime desc nulls last, Id desc limit 1",
                       {TextValue(CardNo)});
    if (!Found.Newest || Found.Newest->Outcome == ErasedOutcome)
        return Found;
    if (Ids)
        Found.CheckedOut =
            Run("card_checked_out",
                RowColumns(Ids) +
                    " where RoomNo = $1 and Outcome = $2 and OpratingTime > "
                    "nullif($3, '')::timestamp order by OpratingTime desc, Id desc limit 1",
                {TextValue(Found.Newest->RoomNo), TextValue(CheckedOutOutcome),
                 TextValue(Found.Newest->OpratingTime)});
    // The lock keeps a start to the minute.
    const std::string FirstCards =
        " where RoomNo = $1 and not coalesce(IsCopy, false) and CardNo <> '0' and "
        "date_trunc('minute', LastCheckInTime) ";
    const std::string Start = "date_trunc('minute', nullif($2, '')::timestamp)";
    Found.NewerFirstCard =
        Run(Ids ? "card_newer" : "card_newer_old",
            RowColumns(Ids) + FirstCards + "> " + Start + Made +
                " order by LastCheckInTime desc, Id desc limit 1",
            {TextValue(Found.Newest->RoomNo), TextValue(Found.Newest->LastCheckInTime)});
    if (Found.NewerFirstCard)
        return Found;
    Found.SharesStart =
        Run(Ids ? "card_same_start" : "card_same_start_old",
            RowColumns(Ids) + FirstCards + "= " + Start +
                " and CardNo <> $3 and OpratingTime > nullif($4, '')::timestamp" + Made +
                " order by OpratingTime desc, Id desc limit 1",
            {TextValue(Found.Newest->RoomNo), TextValue(Found.Newest->LastCheckInTime),
             TextValue(CardNo), TextValue(Found.Newest->OpratingTime)});
    return Found;
}

std::vector<TIssueRow> TPgRecordStore::IssueRows(const TRecordFilter& Filter) {
    auto Rows = WithOutcomes([&](bool Ids) { return IssueRows(Filter, Ids); });
    NamePmsRooms(RowsOf(Rows));
    return Rows;
}

TPgRecordStore::TStatementText TPgRecordStore::IssueRowsStatement(const TRecordFilter& Filter,
                                                                  bool Ids) {
    // Built for the filter given: a generic plan of "($1 = '' or …)" could use no index.
    std::string Where, Name = Ids ? "issue_rows" : "issue_rows_old";
    std::vector<TLedgerValue> Values;
    // Condition's "?"s take Given's values in turn.
    const auto And = [&](std::string Condition, const std::vector<std::string>& Given, char Part) {
        for (const auto& Value : Given) {
            Values.push_back(TextValue(Value));
            Condition.replace(Condition.find('?'), 1, "$" + std::to_string(Values.size()));
        }
        Where += (Where.empty() ? " where " : " and ") + Condition;
        Name += Part;
    };
    if (Filter.RoomKeys) {
        Values.push_back(TextArray(*Filter.RoomKeys)); // $1, in the rooms' own step
        Name += 'k';
    }
    if (!Filter.Room.empty())
        And("strpos(RoomNo, ?) > 0", {Filter.Room}, 'r');
    if (!Filter.From.empty())
        And("OpratingTime >= ?::timestamp", {Filter.From}, 'f');
    if (!Filter.To.empty())
        And("OpratingTime <= ?::timestamp", {Filter.To}, 't');
    if (Filter.BeforeId > 0)
        And("(OpratingTime, Id) < (?::timestamp, ?::bigint)",
            {Filter.BeforeTime, std::to_string(Filter.BeforeId)}, 'b');
    Values.push_back(std::to_string(Filter.Limit));
    // Room by room: the rooms' records first, planned on their own (a plan for any array would
    // walk the newest records), then the time bounds and the order.
    std::string Sql = (Filter.RoomKeys ? "with T_IssueCardRecord as materialized (select * from "
                                         "T_IssueCardRecord where RoomNo = any($1::text[])) "
                                       : "") +
                      RowColumns(Ids) + Where +
                      " order by OpratingTime desc nulls last, Id desc limit $" +
                      std::to_string(Values.size()) + "::integer";
    return {std::move(Name), std::move(Sql), std::move(Values)};
}

std::vector<TIssueRow> TPgRecordStore::IssueRows(const TRecordFilter& Given, bool Ids) {
    TRecordFilter Filter = Given;
    TLease Lease(*this);
    if (Text::CharacterCount(Filter.Room) >= ShortRoomFilter && !Filter.RoomKeys) {
        // Every room key once, by one seek each in the index on RoomNo (a skip scan): thousands
        // of rooms, however many records.
        const auto Keys = Lease.Run([&](TLedgerConnection& C, bool) {
            return C.Exec("room_keys",
                          "with recursive Keys(RoomNo) as (select min(RoomNo) from "
                          "T_IssueCardRecord union all select (select min(RoomNo) from "
                          "T_IssueCardRecord where RoomNo > Keys.RoomNo) from Keys where "
                          "Keys.RoomNo is not null) select left(RoomNo, 16384) from Keys where "
                          "strpos(RoomNo, $1) > 0 union all select count(*)::text from Keys "
                          "where RoomNo is not null",
                          {TextValue(Filter.Room)}, StatementDeadline());
        });
        std::vector<std::string> Holding;
        for (const auto& Row : Keys.Rows)
            Holding.push_back(Row.at(0).value_or(""));
        // The last row is the count of every key.
        const std::size_t All = Holding.empty() ? 0 : std::stoul(Holding.back());
        if (!Holding.empty())
            Holding.pop_back();
        if (FewRooms(Holding.size(), All))
            Filter.RoomKeys = std::move(Holding);
    }
    const TStatementText Statement = IssueRowsStatement(Filter, Ids);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec(Statement.Name, Statement.Sql, Statement.Values, StatementDeadline());
    });
    return ReadRows(Result);
}

int TPgRecordStore::ForgetGuests(const std::string& /*EndedBefore*/, int Batch) {
    try {
        TLease Lease(*this);
        const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
            return C.Exec("forget_guests", "select velahostra_forget_guests($1::integer)",
                          {std::to_string(Batch)}, StatementDeadline());
        });
        return std::stoi(Result.Rows.at(0).at(0).value_or("0"));
    } catch (const ELedgerError& Error) {
        if (Error.State == "42883") // no such function: a ledger not prepared by this version
            return 0;
        throw;
    }
}

std::optional<std::int64_t> TPgRecordStore::ChangeMark() {
    constexpr auto AskAnyway = std::chrono::seconds(60);
    std::lock_guard Lock(ListenMutex);
    try {
        int Heard = 1; // a new listener: what came before counts as news
        if (!Listener) {
            auto Connection = Connect();
            const auto Found = Connection->Exec(
                "notices",
                "select exists (select from pg_trigger where tgname = 't_issuecardrecord_notify'), "
                "to_regclass('t_recordschange') is not null",
                {}, StatementDeadline());
            if (Found.Rows.empty() || Found.Rows[0][0] != "t")
                return std::nullopt; // an older ledger: no notices to wait for
            Connection->Script("LISTEN velahostra_records", StatementDeadline());
            Counters = Found.Rows[0][1] == "t";
            Listener = std::move(Connection);
        } else if (Heard = Listener->Notifications(); Heard < 0) {
            Listener.reset();
            return std::nullopt;
        }
        const auto Now = std::chrono::steady_clock::now();
        if (Heard == 0 && Now - AskedAt < AskAnyway)
            return Mark;
        AskedAt = Now;
        if (!Counters) // a ledger of the first notices: every notice counts
            return Mark += Heard > 0 ? 1 : 0;
        // Anyone may NOTIFY: the server's counters say whether the records changed.
        const auto Sum = Listener->Exec(
            "records_changes", "select coalesce(sum(Changes), 0)::text from T_RecordsChange", {},
            StatementDeadline());
        Mark = std::stoll(Sum.Rows.at(0).at(0).value_or("0"));
        return Mark;
    } catch (const ELedgerError&) {
        Listener.reset();
        return std::nullopt;
    }
}

std::vector<TRoomRow> TPgRecordStore::RoomRows() {
    TLease Lease(*this);
    const auto Result = Lease.Run([](TLedgerConnection& C, bool) {
        return C.Exec("room_rows",
                      "select left(RoomNo, 64), coalesce(to_char(LastCheckInTime, "
                      "'YYYY-MM-DD HH24:MI:SS.MS'), '') from T_Room order by RoomNo",
                      {}, StatementDeadline());
    });
    std::vector<TRoomRow> Rows;
    for (const auto& R : Result.Rows)
        Rows.push_back({R[0].value_or(""), R[1].value_or("")});
    return Rows;
}

bool TPgRecordStore::CheckedOut(const std::string& RoomNo) {
    return WithOutcomes([&](bool Ids) { return Ids && CheckedOutWithOutcomes(RoomNo); });
}

bool TPgRecordStore::CheckedOutWithOutcomes(const std::string& RoomNo) {
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_checked_out",
                      "select Outcome = $2 from T_IssueCardRecord where RoomNo = $1 and "
                      "((not coalesce(IsCopy, false) and CardNo <> '0' and coalesce(Outcome, '') "
                      "= '') or Outcome = $2) order by OpratingTime desc nulls last, Id desc "
                      "limit 1",
                      {TextValue(RoomNo), TextValue(CheckedOutOutcome)}, StatementDeadline());
    });
    return !Result.Rows.empty() && Result.Rows[0][0].value_or("") == "t";
}

std::optional<TMappedRoom> TPgRecordStore::MappedRoom(const std::string& PmsRoom) {
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_map",
                      "select Building::text, Floor::text, Room::text from T_RoomMap where "
                      "PmsRoom = $1",
                      {TextValue(PmsRoom)}, StatementDeadline());
    });
    if (Result.Rows.empty())
        return std::nullopt;
    const auto& Row = Result.Rows[0];
    return TMappedRoom{PmsRoom, std::stoi(Row[0].value_or("0")), std::stoi(Row[1].value_or("0")),
                       std::stoi(Row[2].value_or("0"))};
}

std::vector<TMappedRoom> TPgRecordStore::RoomMap() {
    // A hotel's rooms, bounded: what a server sends is checked before it is kept.
    constexpr int MostRooms = 100000;
    TLease Lease(*this);
    const auto Result = Lease.Run([&](TLedgerConnection& C, bool) {
        return C.Exec("room_map_whole",
                      "select left(PmsRoom, " + std::to_string(MaxPmsRoom) +
                          "), Building::text, Floor::text, Room::text from T_RoomMap limit " +
                          std::to_string(MostRooms),
                      {}, StatementDeadline());
    });
    std::vector<TMappedRoom> Map;
    for (const auto& Row : Result.Rows)
        Map.push_back({Row[0].value_or(""), std::stoi(Row[1].value_or("0")),
                       std::stoi(Row[2].value_or("0")), std::stoi(Row[3].value_or("0"))});
    return Map;
}

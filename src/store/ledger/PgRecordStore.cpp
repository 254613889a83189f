#include "store/ledger/PgRecordStore.h"

#include "platform/Text.h"
#include "store/StoredTime.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"
#include "store/ledger/PgLease.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using PgValues::StatementDeadline;
using PgValues::TextValue;
using PgValues::Time;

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
// The desk a record of this connection names: on a prepared ledger the server writes the role
// (whatever a desk sends), elsewhere the desk's own name ($2). An earlier outcome is looked for
// among this desk's rows only, so no other desk can plant an answer.
const std::string DeskOfThisConnection =
    "(case when to_regclass('public.t_ledger') is null then $2 else session_user end)";
const std::string RequestOutcomeSql =
    "select left(coalesce(CardNo, ''), 32), left(coalesce(Outcome, ''), 32), "
    "left(coalesce(Fingerprint, ''), 64), left(coalesce(RoomNo, ''), 64) from T_IssueCardRecord "
    "where Desk = " +
    DeskOfThisConnection +
    " and md5(RequestId) = md5($1) and RequestId = $1 and "
    "coalesce(Outcome, '') <> 'busy' order by OpratingTime desc nulls last, Id desc limit 1";
// A ledger set up before requests had fingerprints.
const std::string RequestOutcomeWithoutFingerprintSql =
    "select left(coalesce(CardNo, ''), 32), left(coalesce(Outcome, ''), 32), '', "
    "left(coalesce(RoomNo, ''), 64) from T_IssueCardRecord where Desk = " +
    DeskOfThisConnection +
    " and md5(RequestId) = md5($1) and RequestId = $1 and coalesce(Outcome, '') <> 'busy' order "
    "by OpratingTime desc nulls last, Id desc limit 1";
// A ledger set up before records had keys.
const char* const RecordAddWithoutKeySql =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk) values ($1, $2, $3, $4, "
    "$5::timestamp, $6::timestamp, $7::timestamp, $8, $9, $10::timestamp, $11)";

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
    Slots = TLedgerSlots::For(ConnInfo);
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

ELedgerError TPgRecordStore::AllSlotsBusy() const {
    return ELedgerError(TLedgerFault::TimedOut, "",
                        "every connection this desk may keep open to the ledger (one fewer than "
                        "its role's CONNECTION LIMIT) stayed busy");
}

std::unique_ptr<TLedgerConnection> TPgRecordStore::Connect(bool SlotTaken) {
    if (!ReadError.empty())
        throw ELedgerError(TLedgerFault::Setting, "", ReadError);
    if (!SlotTaken &&
        !Slots->Take(TLedgerClock::now() +
                         std::chrono::milliseconds(PgConnInfo::ClientStatementMilliseconds),
                     {}))
        throw AllSlotsBusy();
    std::unique_ptr<TLedgerConnection> Connection;
    try {
        // Each listed server may take the whole connect time-out; the constructor bounds each.
        const auto Deadline = TLedgerClock::now() + std::chrono::hours(1);
        Connection = std::make_unique<TLedgerConnection>(ConnInfo, Deadline, AbortFd);
    } catch (...) {
        Slots->Give();
        throw;
    }
    Connection->WhenGone([Slots = Slots] { Slots->Give(); });
    if (!Slots->LimitKnown()) {
        try {
            const auto Limit =
                Connection->Exec("connection_limit",
                                 "select rolconnlimit from pg_roles where rolname = session_user",
                                 {}, StatementDeadline());
            Slots->Limit(Limit.Rows.empty() || !Limit.Rows[0][0] ? -1
                                                                 : std::stoi(*Limit.Rows[0][0]));
        } catch (const ELedgerError&) {
            // asked again by the next connection
        }
    }
    return Connection;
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
                    return C.Exec("request_outcome", RequestOutcomeSql,
                                  {TextValue(RequestId), TextValue(Desk)}, StatementDeadline());
                } catch (const ELedgerError& Error) {
                    if (Error.Fault != TLedgerFault::NoSchema)
                        throw;
                    NoFingerprints = true;
                }
            }
            return C.Exec("request_outcome_old", RequestOutcomeWithoutFingerprintSql,
                          {TextValue(RequestId), TextValue(Desk)}, StatementDeadline());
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

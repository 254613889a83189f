// The ledger client's reads: what CardInfo, the records window and the key link ask of it. The
// write path is in PgRecordStore.cpp.
#include "store/ledger/PgLease.h"

#include "platform/Text.h"

using PgValues::StatementDeadline;
using PgValues::TextValue;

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
           ", GuestName is null, Id, coalesce(CardType, 1) from T_IssueCardRecord";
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
                        {},
                        std::stoi(R[13].value_or("1"))});
    }
    return Rows;
}

// Made after the card whose time is $N and row $N+1: two records can share a millisecond, and
// then the later row is the later. The time alone bounds the index's range.
std::string MadeLater(int N) {
    const std::string Time = "nullif($" + std::to_string(N) + ", '')::timestamp";
    return "OpratingTime >= " + Time + " and (OpratingTime > " + Time + " or Id > $" +
           std::to_string(N + 1) + "::bigint)";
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
            // The outcome written out, so that every plan may use the check-outs' own index.
            Run("card_checked_out",
                RowColumns(Ids) + " where RoomNo = $1 and Outcome = '" + CheckedOutOutcome +
                    "' and " + MadeLater(2) + " order by OpratingTime desc, Id desc limit 1",
                {TextValue(Found.Newest->RoomNo), TextValue(Found.Newest->OpratingTime),
                 TextValue(std::to_string(Found.Newest->Id))});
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
            RowColumns(Ids) + FirstCards + "= " + Start + " and CardNo <> $3 and " + MadeLater(4) +
                Made + " order by OpratingTime desc, Id desc limit 1",
            {TextValue(Found.Newest->RoomNo), TextValue(Found.Newest->LastCheckInTime),
             TextValue(CardNo), TextValue(Found.Newest->OpratingTime),
             TextValue(std::to_string(Found.Newest->Id))});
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
        Where += " and " + Condition;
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
    const std::string Newest = " order by OpratingTime desc nulls last, Id desc limit $" +
                               std::to_string(Values.size()) + "::integer";
    if (!Filter.RoomKeys)
        return {std::move(Name),
                RowColumns(Ids) + (Where.empty() ? "" : " where true" + Where) + Newest,
                std::move(Values)};
    // Room by room, each room's newest first from the index on (RoomNo, OpratingTime, Id): a
    // busy room costs a page, not its thousands of records (a plan for any array would walk the
    // hotel's newest records instead).
    std::string Sql = "with T_IssueCardRecord as materialized (select Room.* from "
                      "unnest($1::text[]) as Key(RoomNo) cross join lateral (select * from "
                      "T_IssueCardRecord where RoomNo = Key.RoomNo" +
                      Where + Newest + ") as Room) " + RowColumns(Ids) + Newest;
    return {std::move(Name), std::move(Sql), std::move(Values)};
}

std::vector<TIssueRow> TPgRecordStore::IssueRows(const TRecordFilter& Given, bool Ids) {
    TRecordFilter Filter = Given;
    TLease Lease(*this);
    if (Text::CharacterCount(Filter.Room) >= ShortRoomFilter && !Filter.RoomKeys) {
        // Every room key once, from the rooms the server keeps beside the records; a ledger
        // made before them, by one seek each in the room index (a skip scan). Both end with the
        // count of every key.
        const auto Keys = Lease.Run([&](TLedgerConnection& C, bool) {
            if (!NoRecordRooms) {
                try {
                    return C.Exec("record_rooms",
                                  "select left(RoomNo, 16384) from T_RecordRoom where "
                                  "strpos(RoomNo, $1) > 0 union all select count(*)::text from "
                                  "T_RecordRoom",
                                  {TextValue(Filter.Room)}, StatementDeadline());
                } catch (const ELedgerError& Error) {
                    if (Error.Fault != TLedgerFault::NoSchema)
                        throw;
                    NoRecordRooms = true;
                }
            }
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

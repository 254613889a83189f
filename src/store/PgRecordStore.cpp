/*
 * Runs the record store's operations against PostgreSQL through a small pool of connections. Each
 * operation takes a TLease, which hands it an idle connection or a new one, runs one statement
 * through Run, and gives the connection back when it goes out of scope. Connect prepares the named
 * statements on every new connection, so any pooled one can serve any operation. Only the Idle
 * list is shared under Mutex; queries run outside it, so requests do not wait for each other here.
 */
#include "store/PgRecordStore.h"

#include "store/PgConnInfo.h"
#include "store/StoredTime.h"

#include <pqxx/pqxx>
#include <unistd.h>

struct TPgConnection {
    explicit TPgConnection(const std::string& ConnInfo) : C(ConnInfo) {}
    pqxx::connection C;
};

namespace {

// Idle connections kept for the next requests; more may be open while requests run.
constexpr size_t MaxIdle = 8;

// A date-time parameter: the stored text, or NULL for 0.
struct TTimeParam {
    // Get points into Text, so the object must live until the statement has run; hence the named
    // locals in the callers.
    explicit TTimeParam(TDateTime Value) : Text(Value == 0 ? "" : StoredTime::Format(Value)) {}
    const char* Get() const { return Text.empty() ? nullptr : Text.c_str(); }
    std::string Text;
};

// Prepared statements belong to one session, so this must run for each new connection before it is
// used.
void Prepare(pqxx::connection& C) {
    C.prepare("room_time", "select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS') "
                           "from T_Room where RoomNo = $1");
    // Desks racing on one room's first card leave one row holding the latest time.
    C.prepare("room_set", "insert into T_Room(RoomNo, LastCheckInTime) values ($1, $2::timestamp) "
                          "on conflict (RoomNo) do update set LastCheckInTime = "
                          "excluded.LastCheckInTime returning (xmax = 0) as added");
    // A copy card's room keeps a time another desk stored first.
    C.prepare("room_add", "insert into T_Room(RoomNo, LastCheckInTime) values ($1, $2::timestamp) "
                          "on conflict (RoomNo) do nothing");
    // The parameters are matched by position; AddIssueRecord must pass its values in this order.
    C.prepare("record_add",
              "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
              "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk) "
              "values ($1, $2, $3, $4, $5::timestamp, $6::timestamp, $7::timestamp, $8, $9, "
              "$10::timestamp, $11)");
}

} // namespace

// One connection for one operation; back to the pool unless it broke.
class TPgRecordStore::TLease {
public:
    explicit TLease(TPgRecordStore& Store) : Store(Store) {
        {
            std::lock_guard Lock(Store.Mutex);
            if (!Store.Idle.empty()) {
                Connection = std::move(Store.Idle.back());
                Store.Idle.pop_back();
            }
        }
        // Connecting happens after the lock is released, since it can take as long as the connect
        // time-out and would otherwise hold up every other lease.
        if (!Connection)
            Connection = Store.Connect();
    }
    // A connection that Run dropped or that has closed is not returned. With eight already idle, a
    // ninth stays in the lease and is closed along with it.
    ~TLease() {
        if (!Connection || !Connection->C.is_open())
            return;
        std::lock_guard Lock(Store.Mutex);
        if (Store.Idle.size() < MaxIdle)
            Store.Idle.push_back(std::move(Connection));
    }
    TLease(const TLease&) = delete;
    TLease& operator=(const TLease&) = delete;

    // Runs Body, one statement, as its own transaction: every operation is a single statement
    // (the upsert settles racing desks by itself), so BEGIN and COMMIT would only add two round
    // trips. Database errors become EDatabaseError naming the ledger.
    template <class TBody> auto Run(TBody&& Body) {
        // The two specific errors derive from pqxx::failure and so must be caught before it.
        try {
            pqxx::nontransaction Work(Connection->C);
            return Body(Work);
        } catch (const pqxx::broken_connection& Error) {
            // The lease is empty from here on: nothing goes back to the pool, and the lease cannot
            // run another statement.
            Connection.reset();
            throw Store.Failure(Error.what());
        } catch (const pqxx::in_doubt_error& Error) {
            // The server may or may not have carried the statement out, so the connection is not
            // reused.
            Connection.reset();
            throw Store.Failure(Error.what());
        } catch (const pqxx::failure& Error) {
            // An ordinary refusal, such as an SQL error or a statement time-out, leaves the
            // session usable, and the connection returns to the pool.
            throw Store.Failure(Error.what());
        }
    }

private:
    TPgRecordStore& Store;
    TConnection Connection;
};

std::string TPgRecordStore::ThisDesk() {
    // One byte is held back from gethostname, so the name stays terminated even when it is cut
    // short.
    char Name[256] = {};
    if (::gethostname(Name, sizeof Name - 1) != 0)
        return "unknown";
    return Name;
}

// An unreadable connection string does not throw here; the reason is kept in ReadError, and
// Connect reports it each time a connection is needed.
TPgRecordStore::TPgRecordStore(std::string Given, std::string Desk)
    : Shown(PgConnInfo::Redacted(Given)), Desk(std::move(Desk)),
      OwnStatementTimeout(PgConnInfo::SetsStatementTimeout(Given)) {
    try {
        ConnInfo = PgConnInfo::WithConnectTimeout(Given);
    } catch (const std::invalid_argument& Error) {
        ReadError = Error.what();
    }
}

// Defined here because destroying the pooled connections needs the complete TPgConnection.
TPgRecordStore::~TPgRecordStore() = default;

EDatabaseError TPgRecordStore::Failure(const std::string& What) const {
    return EDatabaseError("共享房间记录库出错: " + PgConnInfo::Described(What, Shown));
}

TPgRecordStore::TConnection TPgRecordStore::Connect() {
    if (!ReadError.empty())
        throw Failure("RoomStore 不是可用的连接字符串: " + ReadError);
    try {
        auto Connection = std::make_unique<TPgConnection>(ConnInfo);
        // Set for the session, in milliseconds, so a stuck server-side statement ends after five
        // seconds. A time-out in the connection string is left alone, as this would override it.
        if (!OwnStatementTimeout)
            Connection->C.set_variable("statement_timeout",
                                       std::to_string(PgConnInfo::DefaultStatementMilliseconds));
        Prepare(Connection->C);
        return Connection;
    } catch (const std::exception& Error) {
        throw Failure(Error.what());
    }
}

// With an empty pool this connects, and the lease's end leaves the connection idle for the first
// operation.
void TPgRecordStore::Open() {
    TLease Lease(*this);
}

// Tells two cases apart: nullopt when the room has no row, 0 when it has one whose time is NULL.
std::optional<TDateTime> TPgRecordStore::RoomTime(const std::string& RoomNo) {
    TLease Lease(*this);
    const pqxx::result Rows = Lease.Run(
        [&](pqxx::nontransaction& Work) { return Work.exec_prepared("room_time", RoomNo); });
    if (Rows.empty())
        return std::nullopt;
    if (Rows[0][0].is_null())
        return 0;
    return StoredTime::Parse(Rows[0][0].c_str());
}

TRecordStore::TRoomUpdate TPgRecordStore::UpdateRoom(const std::string& RoomNo,
                                                     TDateTime LastCheckInTime) {
    TLease Lease(*this);
    const TTimeParam Time(LastCheckInTime);
    const pqxx::result Rows = Lease.Run([&](pqxx::nontransaction& Work) {
        return Work.exec_prepared("room_set", RoomNo, Time.Get());
    });
    // PostgreSQL leaves xmax at 0 on a freshly inserted row, while the conflict update sets it.
    // The upsert returns one row either way, so a new room gives {0, true} and a known one {1,
    // false}.
    const bool Added = Rows[0][0].as<bool>();
    return {Added ? 0 : 1, Added};
}

bool TPgRecordStore::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    TLease Lease(*this);
    const TTimeParam Time(LastCheckInTime);
    const pqxx::result Rows = Lease.Run([&](pqxx::nontransaction& Work) {
        return Work.exec_prepared("room_add", RoomNo, Time.Get());
    });
    // A room that already exists affects no row and gives false; its time is unchanged.
    return Rows.affected_rows() == 1;
}

void TPgRecordStore::AddIssueRecord(const TIssueRecord& R) {
    TLease Lease(*this);
    const TTimeParam Last(R.LastCheckInTime), In(R.CheckInTime), Out(R.CheckOutTime),
        At(R.OpratingTime);
    // Desk is this store's own name, not part of the record, and tells which desk wrote the row.
    Lease.Run([&](pqxx::nontransaction& Work) {
        return Work.exec_prepared("record_add", R.RegisterId, R.CardNo, R.RoomNo, R.CardType,
                                  Last.Get(), In.Get(), Out.Get(), R.IsCopy, R.GuestName, At.Get(),
                                  Desk);
    });
}

std::vector<TIssueRow> TPgRecordStore::IssueRows(const TRecordFilter& Filter) {
    TLease Lease(*this);
    const auto T = [](const char* Column) {
        return std::string("coalesce(to_char(") + Column + ", 'YYYY-MM-DD HH24:MI:SS.MS'), '')";
    };
    const pqxx::result Result = Lease.Run([&](pqxx::nontransaction& Work) {
        // An empty filter text switches its condition off; nullif keeps the cast from ever seeing
        // an empty text, which is no valid timestamp. Room matches anywhere, so 12 finds both 0112
        // and 1203. Both time bounds are inclusive, and a row without OpratingTime drops out as
        // soon as either is given. Id settles the order of equal times.
        return Work.exec_params(
            "select " + T("OpratingTime") +
                ", coalesce(RoomNo, ''), coalesce(CardNo, ''), coalesce(RegisterId, ''),"
                " coalesce(GuestName, ''), " +
                T("LastCheckInTime") + ", " + T("CheckInTime") + ", " + T("CheckOutTime") +
                ", coalesce(IsCopy, false), coalesce(Desk, '') from T_IssueCardRecord"
                " where ($1 = '' or strpos(RoomNo, $1) > 0)"
                " and ($2 = '' or OpratingTime >= nullif($2, '')::timestamp)"
                " and ($3 = '' or OpratingTime <= nullif($3, '')::timestamp)"
                " order by OpratingTime desc nulls last, Id desc limit $4",
            Filter.Room, Filter.From.empty() ? "" : Filter.From, Filter.To.empty() ? "" : Filter.To,
            Filter.Limit);
    });
    std::vector<TIssueRow> Rows;
    // Read by position, so the select list and TIssueRow's fields must change together. The
    // coalesce calls turn NULL into empty text, or false for IsCopy.
    for (const auto& R : Result)
        Rows.push_back({R[0].c_str(), R[1].c_str(), R[2].c_str(), R[3].c_str(), R[4].c_str(),
                        R[5].c_str(), R[6].c_str(), R[7].c_str(), R[8].as<bool>(), R[9].c_str()});
    return Rows;
}

// A room without a time is still listed, with an empty text in its place.
std::vector<TRoomRow> TPgRecordStore::RoomRows() {
    TLease Lease(*this);
    const pqxx::result Result = Lease.Run([](pqxx::nontransaction& Work) {
        return Work.exec("select RoomNo, coalesce(to_char(LastCheckInTime, "
                         "'YYYY-MM-DD HH24:MI:SS.MS'), '') from T_Room order by RoomNo");
    });
    std::vector<TRoomRow> Rows;
    for (const auto& R : Result)
        Rows.push_back({R[0].c_str(), R[1].c_str()});
    return Rows;
}

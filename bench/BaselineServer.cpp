// The protocol's physical limit: a thread-per-connection server that answers each NUL-ended
// request with a fixed DoorResponse. With --database it also makes the two durable commits an
// issued card costs (WAL, synchronous=FULL) in a Client.mdb of the program's schema; with --ledger
// it makes the same two commits on the shared ledger's PostgreSQL instead.
//
//   bench-baseline-server PORT [--database FILE | --ledger CONNINFO]

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libpq-fe.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Accepts TCP connections and answers each NUL-ended request with the same bytes, never looking at
// what the request says. main sets Db or Ledger before the first thread starts and nothing changes
// them afterwards, so the serving threads read both without a lock. Each connection then runs
// Serve on its own detached thread: wait for a NUL, make the commits if a store is configured,
// send Response. The closing NUL is appended as a separate string because construction from a
// literal stops at the first NUL.
const std::string Response = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                             "<ResultMessage>读卡成功</ResultMessage><CardNo>169552957</CardNo>"
                             "</DoorResponse>" +
                             std::string(1, '\0');

sqlite3* Db = nullptr;
// Held across both commits of a request, since all threads share the one SQLite connection and
// sqlite3_errmsg reports its latest error.
std::mutex DbMutex;
const char* Ledger = nullptr;

// Ledger connections kept between requests (a connection per request would measure connecting),
// each with its two statements prepared once.
std::mutex PoolMutex;
// Holds idle connections only. One taken out belongs to its thread until pushed back, so the pool
// grows to the peak number of simultaneous requests.
std::vector<PGconn*> Pool;

void LedgerCommits() {
    PGconn* Connection = nullptr;
    {
        std::lock_guard Lock(PoolMutex);
        if (!Pool.empty()) {
            Connection = Pool.back();
            Pool.pop_back();
        }
    }
    // Connecting happens after the lock is released, so a slow connect does not hold up threads
    // that find an idle connection.
    if (!Connection) {
        Connection = PQconnectdb(Ledger);
        // xmax is 0 for a freshly inserted row, so the returned column tells an insert from an
        // update.
        PQclear(PQprepare(Connection, "room",
                          "insert into T_Room(RoomNo, LastCheckInTime) values ($1, "
                          "$2::timestamp) on conflict (RoomNo) do update set LastCheckInTime = "
                          "excluded.LastCheckInTime returning (xmax = 0)",
                          2, nullptr));
        PQclear(PQprepare(Connection, "record",
                          "insert into T_IssueCardRecord(RoomNo, LastCheckInTime, Desk) values "
                          "($1, $2::timestamp, 'baseline')",
                          2, nullptr));
    }
    const char* Values[2] = {"010203", "2024-03-01 14:00:00.000"};
    // No transaction is opened, so each statement commits by itself. The first returns a row
    // (PGRES_TUPLES_OK), the second none (PGRES_COMMAND_OK).
    for (const char* Name : {"room", "record"}) {
        PGresult* Result = PQexecPrepared(Connection, Name, 2, Values, nullptr, nullptr, 0);
        if (PQresultStatus(Result) != PGRES_TUPLES_OK && PQresultStatus(Result) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "baseline: %s", PQerrorMessage(Connection));
        PQclear(Result);
    }
    std::lock_guard Lock(PoolMutex);
    Pool.push_back(Connection);
}

// Runs outside a transaction, so the step commits on its own. SQLITE_STATIC avoids copies: both
// texts outlive the statement, which is finalized before returning.
void Commit(const char* Sql, const char* Room) {
    sqlite3_stmt* Stmt = nullptr;
    sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr);
    sqlite3_bind_text(Stmt, 1, Room, -1, SQLITE_STATIC);
    sqlite3_bind_text(Stmt, 2, "2024-03-01 14:00:00.000", -1, SQLITE_STATIC);
    if (sqlite3_step(Stmt) != SQLITE_DONE)
        std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(Db));
    sqlite3_finalize(Stmt);
}

void Serve(int Fd) {
    std::string Pending;
    char Buffer[16384];
    for (;;) {
        size_t Nul;
        // TCP keeps no message boundaries. With "A\0B" pending, Nul is 1, two bytes are erased and
        // "B" waits for the rest of its request.
        while ((Nul = Pending.find('\0')) == std::string::npos) {
            const ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
            if (N <= 0) {
                close(Fd);
                return;
            }
            Pending.append(Buffer, static_cast<size_t>(N));
        }
        Pending.erase(0, Nul + 1);
        if (Ledger)
            LedgerCommits();
        if (Db) {
            std::lock_guard Lock(DbMutex);
            Commit("update T_Room set LastCheckInTime=?2 where RoomNo=?1", "010203");
            Commit("insert into T_IssueCardRecord(RoomNo, LastCheckInTime) values(?1, ?2)",
                   "010203");
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the whole
        // process.
        if (send(Fd, Response.data(), Response.size(), MSG_NOSIGNAL) < 0) {
            close(Fd);
            return;
        }
    }
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc < 2) {
        std::fprintf(stderr,
                     "usage: bench-baseline-server PORT [--database FILE | --ledger CONNINFO]\n");
        return 2;
    }
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    // Every open connection costs a descriptor, so the soft limit is raised to the hard one.
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
    if (Argc == 4 && std::strcmp(Argv[2], "--ledger") == 0)
        Ledger = Argv[3];
    if (Argc == 4 && std::strcmp(Argv[2], "--database") == 0) {
        if (sqlite3_open_v2(Argv[3], &Db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "baseline: cannot open %s\n", Argv[3]);
            return 1;
        }
        // synchronous belongs to the connection, not the file, so it is set on the one that
        // commits.
        sqlite3_exec(Db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr);
    }
    const int Listener = socket(AF_INET, SOCK_STREAM, 0);
    const int On = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(std::atoi(Argv[1])));
    if (bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        listen(Listener, 15) != 0) {
        std::perror("baseline: bind");
        return 1;
    }
    for (;;) {
        const int Fd = accept(Listener, nullptr, nullptr);
        if (Fd < 0)
            continue;
        // Sends the small answer at once instead of letting Nagle's algorithm delay it.
        setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
        std::thread(Serve, Fd).detach();
    }
}

/*
 * Gives the ledger tests PostgreSQL servers and databases to work on. A cluster object runs the
 * cluster script through the shell, then reads the port and passfile from the state file named by
 * its path; ConnInfo() builds connection strings from those two values. A database object creates
 * a uniquely named database on such a cluster, installs the schema and drops it at the end. All
 * SQL here goes through RunSql, which opens a new connection for each call.
 */
#include "LedgerSupport.h"

#include "store/provision/SharedLedger.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

// Built on the first call and kept until the process ends. It is not owned, so it neither starts
// nor stops the server and throws if the state file is absent.
TLedgerCluster& TLedgerCluster::Shared() {
    static TLedgerCluster Cluster(VELAHOSTRA_LEDGER_STATE, false);
    return Cluster;
}

TLedgerCluster::TLedgerCluster(std::string AState, bool AOwned)
    : State(std::move(AState)), Owned(AOwned) {
    if (AOwned)
        Run("start");
    Load();
}

// The process id keeps test programs running side by side apart. Within one process the path is
// always the same, so only one such cluster can exist at a time.
TLedgerCluster::TLedgerCluster()
    : TLedgerCluster("/tmp/velahostra-ledger-" + std::to_string(::getpid()) + ".env", true) {}

TLedgerCluster::TLedgerCluster(TListening Also)
    : State("/tmp/velahostra-ledger-" + std::to_string(::getpid()) + "-" + Also.Address + ".env"),
      Owned(true) {
    ::setenv("LEDGER_LISTEN", Also.Address.c_str(), 1);
    // The script inherits the variable through the environment. It is cleared on both ways out, so
    // that a cluster started later does not listen on this address too.
    try {
        Run("start");
    } catch (...) {
        ::unsetenv("LEDGER_LISTEN");
        throw;
    }
    ::unsetenv("LEDGER_LISTEN");
    Load();
}

TLedgerCluster::TLedgerCluster(TStandbyOf Standby)
    : State("/tmp/velahostra-standby-" + std::to_string(::getpid()) + ".env"), Owned(true) {
    // Run by the primary, so the command carries the primary's state file first and this standby's
    // second. Load() then reads the standby's own file.
    Standby.Primary.Run("standby", "'" + State + "'");
    Load();
}

TLedgerCluster::~TLedgerCluster() {
    if (Owned)
        Run("stop");
}

void TLedgerCluster::Run(const std::string& Action, const std::string& Extra) {
    const std::string Command = std::string(VELAHOSTRA_LEDGER_CLUSTER) + " " + Action + " '" +
                                State + "' " + Extra + " >/dev/null";
    // Only standard output is discarded, so the script's error messages still show in the test
    // output.
    if (std::system(Command.c_str()) != 0)
        throw std::runtime_error("cannot " + Action + " the test cluster: " + Command);
}

void TLedgerCluster::Load() {
    std::ifstream In(State);
    if (!In)
        throw std::runtime_error("no test cluster: " + State +
                                 " is missing (ctest starts it with the ledger_cluster fixture)");
    for (std::string Line; std::getline(In, Line);) {
        // rfind with position 0 tests for a prefix: "PGPORT=5433" leaves "5433" after its 7
        // characters. Other lines are ignored.
        if (Line.rfind("PGPORT=", 0) == 0)
            PortText = Line.substr(7);
        else if (Line.rfind("PGPASSFILE=", 0) == 0)
            PassFileName = Line.substr(11);
    }
}

void TLedgerCluster::Halt() {
    Run("halt");
}

void TLedgerCluster::Resume() {
    Run("resume");
}

void TLedgerCluster::Restart() {
    Run("restart");
}

void TLedgerCluster::Promote() {
    Run("promote");
}

// The values are not quoted, so neither the database name nor the passfile path may contain
// spaces.
std::string TLedgerCluster::ConnInfo(const std::string& Database) const {
    return "host=127.0.0.1 port=" + PortText + " user=ledger dbname=" + Database +
           " passfile=" + PassFileName;
}

// Runs Sql (one statement or several) on a connection of its own, as psql would: the rows of its
// last statement, NULL as "NULL". Throws with the server's words.
TRows RunSql(const std::string& ConnInfo, const std::string& Sql) {
    // libpq wants PQfinish even after a failed connection, and the unique_ptr also covers the
    // throws below.
    std::unique_ptr<PGconn, decltype(&PQfinish)> Connection(PQconnectdb(ConnInfo.c_str()),
                                                            &PQfinish);
    if (PQstatus(Connection.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(Connection.get()));
    // PQexec runs several statements as one transaction unless they control it themselves, so
    // "create database" has to be sent alone.
    std::unique_ptr<PGresult, decltype(&PQclear)> Result(PQexec(Connection.get(), Sql.c_str()),
                                                         &PQclear);
    // A command without rows is a success too and returns an empty TRows.
    const ExecStatusType Status = PQresultStatus(Result.get());
    if (Status != PGRES_TUPLES_OK && Status != PGRES_COMMAND_OK)
        throw std::runtime_error(PQerrorMessage(Connection.get()));
    TRows Rows;
    for (int Row = 0; Row < PQntuples(Result.get()); ++Row) {
        auto& Out = Rows.emplace_back();
        for (int Column = 0; Column < PQnfields(Result.get()); ++Column)
            Out.push_back(PQgetisnull(Result.get(), Row, Column)
                              ? "NULL"
                              : PQgetvalue(Result.get(), Row, Column));
    }
    return Rows;
}

TLedgerDatabase::TLedgerDatabase(TLedgerCluster& ACluster) : Cluster(ACluster) {
    static std::atomic<int> Counter{0};
    // For process 4242 the names run ledger_4242_1, ledger_4242_2 and so on, so tests sharing a
    // cluster do not collide.
    DatabaseName = "ledger_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter);
    RunSql(ACluster.ConnInfo("postgres"), "create database " + DatabaseName);
    Info = ACluster.ConnInfo(DatabaseName);
    CreateLedgerSchema(Info);
}

TLedgerDatabase::~TLedgerDatabase() {
    try {
        // Connects to "postgres" because a database cannot be dropped from within. The force
        // option ends sessions that are still open, which would otherwise block the drop.
        RunSql(Cluster.ConnInfo("postgres"),
               "drop database if exists " + DatabaseName + " with (force)");
    } catch (const std::exception&) {
        // A halted cluster is removed whole.
    }
}

TRows TLedgerDatabase::Query(const std::string& Sql) const {
    return QueryOn(Cluster, Sql);
}

// A streaming standby holds the same databases under the same names, so only the server part of
// the connection string changes.
TRows TLedgerDatabase::QueryOn(const TLedgerCluster& Server, const std::string& Sql) const {
    return RunSql(Server.ConnInfo(DatabaseName), Sql);
}

void TLedgerDatabase::Execute(const std::string& Sql) const {
    RunSql(Info, Sql);
}

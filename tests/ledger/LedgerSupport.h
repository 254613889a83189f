#pragma once

#include "../unit/TestSupport.h"

#include <string>

// A PostgreSQL cluster made by tests/ledger/cluster. The shared one is started by CTest before
// the ledger tests (fixture "ledger_cluster"); a test that stops its server starts its own.
class TLedgerCluster {
public:
    // The shared cluster of this test run.
    static TLedgerCluster& Shared();
    // A cluster of this test's own, removed at the end.
    TLedgerCluster();
    ~TLedgerCluster();
    TLedgerCluster(const TLedgerCluster&) = delete;
    TLedgerCluster& operator=(const TLedgerCluster&) = delete;

    // A streaming standby of Primary (pg_basebackup -R), on a port of its own, removed at the
    // end.
    struct TStandbyOf {
        TLedgerCluster& Primary;
    };
    explicit TLedgerCluster(TStandbyOf Standby);
    // A cluster of this test's own that also listens on Address, for the hosts of its /24 (a
    // network namespace's).
    struct TListening {
        std::string Address;
    };
    explicit TLedgerCluster(TListening Also);

    // Stops the server (immediately, as a crash would) and starts it again on the same port.
    void Halt();
    void Resume();
    // A fast restart, as an update of the server does it: every connection is closed.
    void Restart();
    // Makes a standby the primary.
    void Promote();

    const std::string& Port() const { return PortText; }
    const std::string& PassFile() const { return PassFileName; }

    // A connection string to Database, its password from the cluster's passfile.
    std::string ConnInfo(const std::string& Database) const;

private:
    explicit TLedgerCluster(std::string State, bool Owned);
    void Run(const std::string& Action, const std::string& Extra = "");
    void Load();

    std::string State;
    bool Owned;
    std::string PortText, PassFileName;
};

// A fresh database with the ledger's schema, dropped at the end of the test.
class TLedgerDatabase {
public:
    explicit TLedgerDatabase(TLedgerCluster& Cluster = TLedgerCluster::Shared());
    ~TLedgerDatabase();
    TLedgerDatabase(const TLedgerDatabase&) = delete;
    TLedgerDatabase& operator=(const TLedgerDatabase&) = delete;

    const std::string& ConnInfo() const { return Info; }
    // Every row of Sql, each value as text ("NULL" for NULL).
    TRows Query(const std::string& Sql) const;
    void Execute(const std::string& Sql) const;
    // The same on another server of the database (a standby made from it).
    TRows QueryOn(const TLedgerCluster& Server, const std::string& Sql) const;
    const std::string& Name() const { return DatabaseName; }

private:
    TLedgerCluster& Cluster;
    std::string DatabaseName;
    std::string Info;
};

// Runs Sql (one statement or several) as ConnInfo's role, as psql would: the rows of its last
// statement, NULL as "NULL". Throws std::runtime_error with the server's words.
TRows RunSql(const std::string& ConnInfo, const std::string& Sql);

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

    // Stops the server (immediately, as a crash would) and starts it again on the same port.
    void Halt();
    void Resume();

    // A connection string to Database, its password from the cluster's passfile.
    std::string ConnInfo(const std::string& Database) const;

private:
    explicit TLedgerCluster(std::string State, bool Owned);
    void Run(const std::string& Action);
    void Load();

    std::string State;
    bool Owned;
    std::string Port, PassFile;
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

private:
    TLedgerCluster& Cluster;
    std::string Name;
    std::string Info;
};

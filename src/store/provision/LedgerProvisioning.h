#pragma once

#include "store/RoomMap.h"

#include <optional>
#include <string>
#include <vector>

// The shared ledger's roles and rules, as hotel IT prepares them with an administrator's
// connection (velahostra-setup --prepare-ledger): the schema belongs to a role that cannot log in,
// every desk logs in as a role of its own that may only do what a desk does, and the server keeps
// the rules (a record's desk is the role that wrote it; a desk changes no other desk's rows;
// room times only move forward and never into the future). Every call connects anew and throws
// ELedgerSetupError.

// The schema version this program writes and expects.
constexpr int LedgerSchemaVersion = 3;

// A desk's name as its role: 1 to 63 bytes, no control characters, no '/', ':' or '\'.
bool ValidDeskName(const std::string& Name);

struct TDeskRole {
    std::string Name;
    std::string PassFileLine; // "HOST:PORT:DATABASE:NAME:PASSWORD" for the desk's .pgpass
    std::string ConnInfo;     // the desk's RoomStore: no password, no password file
};

// A desk role's connections by default: the desk itself keeps one fewer open.
constexpr int DeskConnectionLimit = 8;
// The records a desk may add per hour by default (0: no bound); past it they wait in its outbox.
constexpr int DeskRowsPerHour = 10000;

struct TPreparedLedger {
    std::vector<TDeskRole> Desks;
    std::vector<TDeskRole> Links; // the hotel links' roles, as a desk's
    std::string TimeZone;         // the hotel's zone, now kept on the ledger
    std::string ZoneFrom;         // where it came from, in words
    int RowsPerHour = 0;          // a desk's bound, as now kept
    // What was found in the ledger's schema, or owned by its owner, that the ledger did not
    // make, and was dropped: one line each.
    std::vector<std::string> Dropped;
};

// What --prepare-ledger is asked to do besides its schema and rules.
struct TLedgerPlan {
    std::vector<std::string> Desks; // login roles made or renewed, each with a new password
    std::vector<std::string> Links; // the same for hotel links (velahostra-link)
    std::string TimeZone;           // empty: the zone the ledger keeps, else the server's
    // The days a guest's name and registration id are kept after the stay ended (0: for ever);
    // nullopt keeps what the ledger has.
    std::optional<int> RetentionDays;
    std::optional<std::vector<TMappedRoom>> RoomMap;         // replaces the ledger's; nullopt: kept
    std::optional<std::vector<TWorkstation>> WorkstationMap; // the same
    int ConnectionLimit = DeskConnectionLimit;
    // The records one desk may add in an hour (0: no bound); nullopt keeps what the ledger has,
    // else DeskRowsPerHour.
    std::optional<int> RowsPerHour;
};

// Applies every pending schema change in one transaction: drops what the ledger did not make,
// records the version and the hotel's zone, makes or renews the plan's login roles with new
// generated passwords (sent as SCRAM verifiers) and ConnectionLimit, takes every login role out of
// the owner's role, and checks that no desk or link role can create anything.
TPreparedLedger PrepareLedger(const std::string& AdminConnInfo, const TLedgerPlan& Plan);

// The desk's role can no longer log in (a lost or retired desk), and its open connections end.
void DropDesk(const std::string& AdminConnInfo, const std::string& Desk);

// The version --prepare-ledger recorded on the ledger; 0 for a ledger it never prepared.
int PreparedVersion(const std::string& ConnInfo);

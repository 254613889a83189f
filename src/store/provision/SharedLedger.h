#pragma once

#include <string>
#include <vector>

// Provisioning of the shared room ledger, as velahostra-setup --room-store does it. Every call
// connects anew (waiting at most the connect time-out) and throws EDatabaseError, naming the
// ledger without its password, when the server cannot be reached or refuses.

#include "store/RecordStore.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"

// A provisioning failure; LoginRefused when the server refused the role or its password (or
// libpq found no password to send).
class ELedgerSetupError : public EDatabaseError {
public:
    ELedgerSetupError(const std::string& What, bool ALoginRefused)
        : EDatabaseError(What), LoginRefused(ALoginRefused) {}
    bool LoginRefused;
};

// A provisioning statement's deadline: setup is run by hand and may copy years of records.
inline TLedgerClock::time_point SetupDeadline() {
    return TLedgerClock::now() + std::chrono::minutes(10);
}

// Runs Body on a connection of its own to ConnInfo and returns what it returns; a failure
// becomes ELedgerSetupError with the database's own words, naming the ledger without its
// password.
template <class TBody> auto WithSetupConnection(const std::string& ConnInfo, TBody&& Body) {
    const std::string Shown = PgConnInfo::Redacted(ConnInfo);
    try {
        TLedgerConnection Connection(PgConnInfo::WithConnectTimeout(ConnInfo), SetupDeadline(), -1);
        return Body(Connection);
    } catch (const ELedgerError& Error) {
        throw ELedgerSetupError(PgConnInfo::Described(Error.Detail, Shown),
                                Error.Fault == TLedgerFault::LoginRefused ||
                                    Error.Fault == TLedgerFault::NoPassword);
    } catch (const std::invalid_argument& Error) {
        throw ELedgerSetupError(PgConnInfo::Described(Error.what(), Shown), false);
    }
}

// The ledger's schema (schema-postgresql.sql), compiled into the program.
const char* SharedLedgerSchema();
// The hotel link's tables and the functions its link and desks call (hotel-link.sql), made by
// --prepare-ledger.
const char* HotelLinkRules();

// Creates the tables and indexes that are missing; running it again changes nothing.
void CreateLedgerSchema(const std::string& ConnInfo);

struct TLedgerImport {
    int RoomsAdded = 0;
    int RoomsNewer = 0; // the file's time was newer and replaced the ledger's
    int RoomsKept = 0;  // the ledger's time was as new or newer
    int RecordsCopied = 0;
    int RecordsPresent = 0;           // copied by an earlier run
    std::vector<std::string> Skipped; // rows whose stored times cannot be read, and why
};

// Copies the Client.mdb at Path into the ledger in one transaction: for a room in both, the newer
// check-in time wins; an issue record is copied once (a record already there for this desk with
// the same time, room, card and registration is not copied again).
TLedgerImport ImportClientDatabase(const std::string& ConnInfo, const std::string& Path,
                                   const std::string& Desk);

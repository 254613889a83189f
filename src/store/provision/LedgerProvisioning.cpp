#include "store/provision/LedgerProvisioning.h"

#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"
#include "store/provision/SharedLedger.h"

#include <sodium.h>

namespace {

// 192 random bits, as text a .pgpass line holds without escapes.
std::string NewPassword() {
    unsigned char Bytes[24];
    randombytes_buf(Bytes, sizeof Bytes);
    char Hex[2 * sizeof Bytes + 1];
    sodium_bin2hex(Hex, sizeof Hex, Bytes, sizeof Bytes);
    return Hex;
}

// A .pgpass field: ':' and '\' escaped.
std::string PassField(const std::string& Value) {
    std::string Out;
    for (const char C : Value) {
        if (C == ':' || C == '\\')
            Out += '\\';
        Out += C;
    }
    return Out;
}

// The objects a desk's setup or an older recipe may have made, given to the owner.
const char* const TakeOwnership = R"sql(
DO $$
DECLARE
    Item record;
BEGIN
    FOR Item IN SELECT c.oid::regclass AS Name FROM pg_class c
                JOIN pg_namespace n ON n.oid = c.relnamespace
                WHERE n.nspname = current_schema() AND c.relkind = 'r'
                  AND c.relname IN ('t_room', 't_issuecardrecord', 't_ledger', 't_recordschange',
                                    't_roommap') LOOP
        EXECUTE format('ALTER TABLE %s OWNER TO velahostra_owner', Item.Name);
    END LOOP;
    FOR Item IN SELECT p.oid::regprocedure AS Name FROM pg_proc p
                JOIN pg_namespace n ON n.oid = p.pronamespace
                WHERE n.nspname = current_schema() AND p.proname LIKE 'velahostra\_%' LOOP
        EXECUTE format('ALTER FUNCTION %s OWNER TO velahostra_owner', Item.Name);
    END LOOP;
END $$;
)sql";

// What a desk may do, kept by the server: read every desk's records (copies and CardInfo need
// them), add its own (the desk is the role that writes), settle only its own running marks,
// never delete, and move room times only as the room trigger allows.
const char* const Rules = R"sql(
CREATE OR REPLACE FUNCTION velahostra_record_desk() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    -- The ledger's own retention (run as the owner) keeps each record's desk.
    IF current_user <> 'velahostra_owner' THEN
        NEW.Desk := session_user;
    END IF;
    RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS T_IssueCardRecord_Desk ON T_IssueCardRecord;
CREATE TRIGGER T_IssueCardRecord_Desk BEFORE INSERT OR UPDATE ON T_IssueCardRecord
    FOR EACH ROW EXECUTE FUNCTION velahostra_record_desk();
ALTER TABLE T_IssueCardRecord ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS Desks_Read ON T_IssueCardRecord;
CREATE POLICY Desks_Read ON T_IssueCardRecord FOR SELECT USING (true);
DROP POLICY IF EXISTS Desks_Add ON T_IssueCardRecord;
CREATE POLICY Desks_Add ON T_IssueCardRecord FOR INSERT WITH CHECK (Desk = session_user);
DROP POLICY IF EXISTS Desks_Settle ON T_IssueCardRecord;
CREATE POLICY Desks_Settle ON T_IssueCardRecord FOR UPDATE
    USING (Desk = session_user AND Outcome = 'running') WITH CHECK (Desk = session_user);
REVOKE ALL ON T_Room, T_IssueCardRecord, T_Ledger, T_RecordsChange, T_RoomMap FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE (LastCheckInTime) ON T_Room TO velahostra_desks;
GRANT SELECT, INSERT, UPDATE ON T_IssueCardRecord TO velahostra_desks;
GRANT USAGE ON SEQUENCE t_issuecardrecord_id_seq TO velahostra_desks;
GRANT SELECT ON T_Ledger, T_RecordsChange, T_RoomMap TO velahostra_desks;
-- Retention, by the ledger's days: any desk may start it, none may choose the days.
CREATE OR REPLACE FUNCTION velahostra_forget_guests(Batch integer) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public AS $$
DECLARE
    Days integer;
    Zone text;
    Done integer := 0;
BEGIN
    SELECT RetentionDays, TimeZone INTO Days, Zone FROM T_Ledger;
    -- One desk at a time; the others find it taken and go on.
    IF coalesce(Days, 0) <= 0 OR NOT pg_try_advisory_xact_lock(hashtext('velahostra_forget_guests')) THEN
        RETURN 0;
    END IF;
    UPDATE T_IssueCardRecord SET GuestName = NULL, RegisterId = NULL WHERE Id IN (
        SELECT Id FROM T_IssueCardRecord
        WHERE CheckOutTime < (now() AT TIME ZONE coalesce(Zone, current_setting('TimeZone')))
                             - Days * interval '1 day'
          AND (GuestName IS NOT NULL OR RegisterId IS NOT NULL)
        LIMIT greatest(Batch, 0));
    GET DIAGNOSTICS Done = ROW_COUNT;
    RETURN Done;
END $$;
REVOKE ALL ON FUNCTION velahostra_forget_guests(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION velahostra_forget_guests(integer) TO velahostra_desks;
)sql";

} // namespace

bool ValidDeskName(const std::string& Name) {
    if (Name.empty() || Name.size() > 63)
        return false;
    for (const char C : Name)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '/' || C == ':' || C == '\\')
            return false;
    return true;
}

std::vector<TDeskRole> PrepareLedger(const std::string& AdminConnInfo,
                                     const std::vector<std::string>& Desks,
                                     const std::string& TimeZone, std::optional<int> RetentionDays,
                                     const std::optional<std::vector<TMappedRoom>>& RoomMap) {
    return WithSetupConnection(AdminConnInfo, [&](TLedgerConnection& C) {
        const std::string Database = PgConnInfo::Value(AdminConnInfo, "dbname");
        std::vector<TDeskRole> Made;
        C.Script("begin", SetupDeadline());
        C.Script(R"sql(
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'velahostra_owner') THEN
        CREATE ROLE velahostra_owner NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'velahostra_desks') THEN
        CREATE ROLE velahostra_desks NOLOGIN;
    END IF;
END $$;
GRANT velahostra_owner TO CURRENT_USER;
GRANT CREATE ON SCHEMA public TO velahostra_owner;
CREATE TABLE IF NOT EXISTS T_Ledger (SchemaVersion integer NOT NULL, TimeZone text);
ALTER TABLE T_Ledger ADD COLUMN IF NOT EXISTS RetentionDays integer;
)sql",
                 SetupDeadline());
        C.Script(TakeOwnership, SetupDeadline());
        C.Script("SET ROLE velahostra_owner", SetupDeadline());
        C.Script(SharedLedgerSchema(), SetupDeadline());
        C.Script(Rules, SetupDeadline());
        if (!TimeZone.empty()) // refused here when the server knows no such zone
            C.Exec("check_zone", "select now() at time zone $1", {TimeZone}, SetupDeadline());
        if (!RetentionDays) {
            const auto Kept =
                C.Exec("retention_days", "select coalesce(max(RetentionDays), 0) from T_Ledger", {},
                       SetupDeadline());
            RetentionDays = std::stoi(Kept.Rows.at(0).at(0).value_or("0"));
        }
        C.Script("DELETE FROM T_Ledger; INSERT INTO T_Ledger (SchemaVersion, TimeZone, "
                 "RetentionDays) VALUES (" +
                     std::to_string(LedgerSchemaVersion) + ", " +
                     (TimeZone.empty() ? std::string("NULL") : C.Literal(TimeZone)) + ", " +
                     std::to_string(std::max(*RetentionDays, 0)) + ")",
                 SetupDeadline());
        if (RoomMap) {
            // The whole map, in the same transaction as everything else.
            C.Script("DELETE FROM T_RoomMap", SetupDeadline());
            for (const auto& Mapped : *RoomMap)
                C.Exec("room_map",
                       "insert into T_RoomMap (PmsRoom, Building, Floor, Room, LockKey) values "
                       "($1, $2::integer, $3::integer, $4::integer, $5)",
                       {Mapped.PmsRoom, std::to_string(Mapped.Building),
                        std::to_string(Mapped.Floor), std::to_string(Mapped.Room),
                        Mapped.LockKey()},
                       SetupDeadline());
        }
        C.Script("RESET ROLE", SetupDeadline());
        for (const auto& Desk : Desks) {
            const std::string Role = C.Identifier(Desk), Password = NewPassword();
            const auto Exists = C.Exec("role_exists", "select 1 from pg_roles where rolname = $1",
                                       {Desk}, SetupDeadline());
            C.Script((Exists.Rows.empty() ? "CREATE ROLE " : "ALTER ROLE ") + Role +
                         " LOGIN PASSWORD " + C.Literal(C.Verifier(Password, Desk)),
                     SetupDeadline());
            C.Script("GRANT velahostra_desks TO " + Role, SetupDeadline());
            Made.push_back({Desk,
                            "*:*:" + PassField(Database) + ":" + PassField(Desk) + ":" + Password,
                            PgConnInfo::ForRole(AdminConnInfo, Desk)});
        }
        // A member of the owner passes every rule: no login role stays one.
        C.Script(R"sql(
DO $$
DECLARE
    Member record;
BEGIN
    FOR Member IN SELECT m.rolname FROM pg_auth_members a
                  JOIN pg_roles o ON o.oid = a.roleid JOIN pg_roles m ON m.oid = a.member
                  WHERE o.rolname = 'velahostra_owner' AND m.rolcanlogin LOOP
        EXECUTE format('REVOKE velahostra_owner FROM %I', Member.rolname);
    END LOOP;
END $$;
)sql",
                 SetupDeadline());
        C.Script("commit", SetupDeadline());
        return Made;
    });
}

void DropDesk(const std::string& AdminConnInfo, const std::string& Desk) {
    WithSetupConnection(AdminConnInfo, [&](TLedgerConnection& C) {
        C.Script("ALTER ROLE " + C.Identifier(Desk) + " NOLOGIN", SetupDeadline());
        return 0;
    });
}

int PreparedVersion(const std::string& ConnInfo) {
    return WithSetupConnection(ConnInfo, [](TLedgerConnection& C) {
        const auto Table = C.Exec("ledger_table", "select to_regclass('t_ledger') is not null", {},
                                  SetupDeadline());
        if (Table.Rows.empty() || Table.Rows[0][0] != "t")
            return 0;
        const auto Found =
            C.Exec("ledger_version", "select coalesce(max(SchemaVersion), 0) from T_Ledger", {},
                   SetupDeadline());
        return Found.Rows.empty() || !Found.Rows[0][0] ? 0 : std::stoi(*Found.Rows[0][0]);
    });
}

/*
 * Sets up the shared PostgreSQL ledger from an administrator's connection and controls which roles
 * may use it. PrepareLedger works between one begin and one commit: group roles, clearing of the
 * schema, tables and rules made as velahostra_owner, settings and maps, then a login role for each
 * desk and link. The SQL constants carry the server's side of those rules, and the order in which
 * they run matters. DropDesk shuts one role out, and PreparedVersion reads the version
 * PrepareLedger stored.
 */
#include "store/provision/LedgerProvisioning.h"

#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"
#include "store/provision/SharedLedger.h"

#include <sodium.h>

#include <sstream>
#include <tuple>

namespace {

// 192 random bits, as text a .pgpass line holds without escapes.
std::string NewPassword() {
    // 24 bytes become 48 hex digits. None of them is ':' or '\', so PassLines can append the
    // password without PassField.
    unsigned char Bytes[24];
    randombytes_buf(Bytes, sizeof Bytes);
    // Two digits a byte and the closing zero, 2 * 24 + 1 = 49; sodium_bin2hex aborts the program
    // when given less.
    char Hex[2 * sizeof Bytes + 1];
    sodium_bin2hex(Hex, sizeof Hex, Bytes, sizeof Bytes);
    return Hex;
}

// A .pgpass field: ':' and '\' escaped.
std::string PassField(const std::string& Value) {
    std::string Out;
    for (const char C : Value) {
        // Unescaped, a ':' would end the field and shift those after it; a database hotel:a is
        // written hotel\:a.
        if (C == ':' || C == '\\')
            Out += '\\';
        Out += C;
    }
    return Out;
}

// The desk's .pgpass lines: one per server the connection string lists, each naming its host and
// port, so the password is offered to no other server. A socket directory is "localhost" there.
std::string PassLines(const std::string& Hosts, const std::string& Ports,
                      const std::string& Database, const std::string& Desk,
                      const std::string& Password) {
    const auto Split = [](const std::string& List) {
        std::vector<std::string> Items;
        std::string Item;
        for (std::istringstream In(List); std::getline(In, Item, ',');)
            Items.push_back(Item);
        // An empty list still gives one empty item, so PortList[0] exists and an unset host gets
        // its line.
        if (Items.empty())
            Items.emplace_back();
        return Items;
    };
    const auto HostList = Split(Hosts), PortList = Split(Ports);
    std::string Lines;
    for (size_t I = 0; I < HostList.size(); ++I) {
        const std::string& Host = HostList[I];
        // Ports pair with hosts by position when there are as many of each; otherwise the first
        // port goes with each host. Hosts db1,db2 with ports 5432,5433 give db2 port 5433; with
        // the single port 5433 both get it.
        const std::string& Port = PortList.size() == HostList.size() ? PortList[I] : PortList[0];
        // With hosts db1,db2, no port, database hotel and desk front1, the lines begin
        // db1:5432:hotel:front1: and db2:5432:hotel:front1:. The newline stands between lines, not
        // after the last.
        Lines += (Lines.empty() ? "" : "\n") +
                 PassField(Host.empty() || Host[0] == '/' ? "localhost" : Host) + ":" +
                 PassField(Port.empty() ? "5432" : Port) + ":" + PassField(Database) + ":" +
                 PassField(Desk) + ":" + Password;
    }
    return Lines;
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
                                    't_roommap', 't_encoders', 't_workstationmap', 't_keyjobs',
                                    't_linklease', 't_deskstatus', 't_recordroom') LOOP
        EXECUTE format('ALTER TABLE %s OWNER TO velahostra_owner', Item.Name);
    END LOOP;
    FOR Item IN SELECT p.oid::regprocedure AS Name FROM pg_proc p
                JOIN pg_namespace n ON n.oid = p.pronamespace
                WHERE n.nspname = current_schema() AND p.proname LIKE 'velahostra\_%' LOOP
        EXECUTE format('ALTER FUNCTION %s OWNER TO velahostra_owner', Item.Name);
    END LOOP;
END $$;
)sql";

// Whatever is in the ledger's schema, or owned by its owner, that the ledger did not make is
// dropped, whatever its name (a desk that once ran as the owner may have planted it); objects of
// an extension are the administrator's and stay.
const char* const Sweep = R"sql(
DO $$
DECLARE
    Item record;
    Owner oid := (SELECT oid FROM pg_roles WHERE rolname = 'velahostra_owner');
    Tables text[] := ARRAY['t_room', 't_issuecardrecord', 't_ledger', 't_recordschange',
                           't_roommap', 't_deskrate', 't_deskrate_pkey',
                           't_issuecardrecord_id_seq', 't_room_pkey',
                           't_issuecardrecord_pkey', 't_recordschange_pkey', 't_roommap_pkey',
                           't_roommap_lockkey_key', 'ix_issuecardrecord_roomno',
                           'ix_issuecardrecord_opratingtime', 'ux_issuecardrecord_recordkey',
                           'ix_issuecardrecord_requestdigest', 'ix_issuecardrecord_deskrequest',
                           'ix_issuecardrecord_cardno', 'ix_issuecardrecord_newest',
                           'ix_issuecardrecord_checkedout', 'ix_issuecardrecord_roomtime',
                           't_recordroom', 't_recordroom_pkey',
                           't_encoders', 't_encoders_pkey', 't_workstationmap',
                           't_workstationmap_pkey', 't_keyjobs', 't_keyjobs_pkey',
                           't_keyjobs_digest_key', 't_keyjobs_jobid_seq', 'ix_keyjobs_waiting',
                           't_linklease', 't_linklease_pkey', 't_deskstatus',
                           't_deskstatus_pkey'];
    Functions text[] := ARRAY['velahostra_room_time', 'velahostra_records_changed',
                              'velahostra_record_desk', 'velahostra_forget_guests',
                              'velahostra_desk_rate', 'velahostra_encoder_seen',
                              'velahostra_take_job', 'velahostra_hold_job',
                              'velahostra_answer_job', 'velahostra_add_job',
                              'velahostra_job_outcome', 'velahostra_check_out',
                              'velahostra_hold_link',
                              'velahostra_release_link', 'velahostra_desk_report',
                              'velahostra_desk_beat', 'velahostra_record_rooms'];
    Ours regclass[] := ARRAY[to_regclass('public.t_room'), to_regclass('public.t_issuecardrecord'),
                             to_regclass('public.t_ledger'), to_regclass('public.t_recordschange'),
                             to_regclass('public.t_roommap'), to_regclass('public.t_deskrate'),
                             to_regclass('public.t_encoders'), to_regclass('public.t_workstationmap'),
                             to_regclass('public.t_keyjobs'), to_regclass('public.t_linklease'),
                             to_regclass('public.t_deskstatus'),
                             to_regclass('public.t_recordroom')];
BEGIN
    -- Triggers, rules, policies and constraints on the ledger's tables.
    FOR Item IN SELECT t.tgname, t.tgrelid::regclass AS Tab FROM pg_trigger t
                WHERE t.tgrelid = ANY (Ours) AND NOT t.tgisinternal
                  AND lower(t.tgname) NOT IN ('t_room_forward', 't_room_notify',
                                              't_issuecardrecord_notify', 't_issuecardrecord_desk',
                                              't_issuecardrecord_rate', 't_issuecardrecord_rooms',
                                              't_issuecardrecord_moved') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped trigger %s on %s', Item.tgname, Item.Tab), E'\n'), true);
        EXECUTE format('DROP TRIGGER %I ON %s', Item.tgname, Item.Tab);
    END LOOP;
    FOR Item IN SELECT r.rulename, r.ev_class::regclass AS Tab FROM pg_rewrite r
                WHERE r.ev_class = ANY (Ours) LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped rule %s on %s', Item.rulename, Item.Tab), E'\n'), true);
        EXECUTE format('DROP RULE %I ON %s', Item.rulename, Item.Tab);
    END LOOP;
    FOR Item IN SELECT p.polname, p.polrelid::regclass AS Tab FROM pg_policy p
                WHERE p.polrelid = ANY (Ours)
                  AND lower(p.polname) NOT IN ('desks_read', 'desks_add', 'desks_settle') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped policy %s on %s', Item.polname, Item.Tab), E'\n'), true);
        EXECUTE format('DROP POLICY %I ON %s', Item.polname, Item.Tab);
    END LOOP;
    FOR Item IN SELECT c.conname, c.conrelid::regclass AS Tab FROM pg_constraint c
                WHERE c.conrelid = ANY (Ours)
                  AND lower(c.conname) NOT IN ('t_room_pkey', 't_issuecardrecord_pkey',
                      't_recordschange_pkey', 't_roommap_pkey', 't_roommap_lockkey_key',
                      't_deskrate_pkey', 't_encoders_pkey', 't_workstationmap_pkey',
                      't_keyjobs_pkey', 't_keyjobs_digest_key', 't_linklease_pkey',
                      't_deskstatus_pkey', 't_recordroom_pkey',
                      'ck_issuecardrecord_sizes', 'ck_room_sizes', 'ck_keyjobs_sizes') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped constraint %s on %s', Item.conname, Item.Tab), E'\n'), true);
        EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', Item.Tab, Item.conname);
    END LOOP;
    -- Routines, relations, types and operators in the schema or of the owner.
    FOR Item IN SELECT p.oid::regprocedure AS Name FROM pg_proc p
                JOIN pg_namespace n ON n.oid = p.pronamespace
                WHERE (n.nspname = 'public' OR p.proowner = Owner)
                  AND n.nspname NOT LIKE 'pg\_temp\_%' AND n.nspname <> 'pg_catalog'
                  AND NOT (n.nspname = 'public' AND p.proname = ANY (Functions))
                  AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass
                                  AND d.objid = p.oid AND d.deptype = 'e') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped routine %s', Item.Name), E'\n'), true);
        EXECUTE format('DROP ROUTINE %s CASCADE', Item.Name);
    END LOOP;
    FOR Item IN SELECT c.oid::regclass AS Name, c.relkind FROM pg_class c
                JOIN pg_namespace n ON n.oid = c.relnamespace
                WHERE (n.nspname = 'public' OR c.relowner = Owner)
                  AND n.nspname NOT LIKE 'pg\_temp\_%' AND n.nspname NOT LIKE 'pg\_toast%'
                  AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f', 'i', 'I', 'c')
                  AND NOT (n.nspname = 'public' AND c.relname = ANY (Tables))
                  AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.classid = 'pg_class'::regclass
                                  AND d.objid = c.oid AND d.deptype IN ('e', 'i')) LOOP
        -- An index of a relation dropped before it went with it.
        CONTINUE WHEN to_regclass(Item.Name::text) IS NULL;
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped relation %s', Item.Name), E'\n'), true);
        EXECUTE format('DROP %s IF EXISTS %s CASCADE',
                       CASE Item.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN 'MATERIALIZED VIEW'
                           WHEN 'S' THEN 'SEQUENCE' WHEN 'f' THEN 'FOREIGN TABLE'
                           WHEN 'i' THEN 'INDEX' WHEN 'I' THEN 'INDEX' WHEN 'c' THEN 'TYPE'
                           ELSE 'TABLE' END,
                       Item.Name);
    END LOOP;
    FOR Item IN SELECT t.oid::regtype AS Name FROM pg_type t
                JOIN pg_namespace n ON n.oid = t.typnamespace
                WHERE (n.nspname = 'public' OR t.typowner = Owner)
                  AND n.nspname NOT LIKE 'pg\_temp\_%' AND n.nspname <> 'pg_catalog'
                  AND t.typrelid = 0 AND t.typelem = 0
                  AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.classid = 'pg_type'::regclass
                                  AND d.objid = t.oid AND d.deptype = 'e') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped type %s', Item.Name), E'\n'), true);
        EXECUTE format('DROP TYPE IF EXISTS %s CASCADE', Item.Name);
    END LOOP;
    FOR Item IN SELECT o.oid::regoperator AS Name FROM pg_operator o
                JOIN pg_namespace n ON n.oid = o.oprnamespace
                WHERE (n.nspname = 'public' OR o.oprowner = Owner) AND n.nspname <> 'pg_catalog'
                  AND NOT EXISTS (SELECT FROM pg_depend d
                                  WHERE d.classid = 'pg_operator'::regclass
                                  AND d.objid = o.oid AND d.deptype = 'e') LOOP
        PERFORM set_config('velahostra.dropped', concat(current_setting('velahostra.dropped', true), format('dropped operator %s', Item.Name), E'\n'), true);
        EXECUTE format('DROP OPERATOR IF EXISTS %s CASCADE', Item.Name);
    END LOOP;
END $$;
)sql";

// No desk role may create anything in the database: no schema, no temporary table (a temporary
// table stands first on a connection's search path), no object in any schema.
const char* const NoCreating = R"sql(
DO $$
DECLARE
    Item record;
BEGIN
    EXECUTE format('REVOKE CREATE, TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
    FOR Item IN SELECT r.rolname FROM pg_database d CROSS JOIN LATERAL aclexplode(d.datacl) a
                JOIN pg_roles r ON r.oid = a.grantee
                WHERE d.datname = current_database() AND a.privilege_type IN ('CREATE', 'TEMPORARY')
                  AND NOT r.rolsuper AND (pg_has_role(r.oid, 'velahostra_desks', 'MEMBER')
                                          OR pg_has_role(r.oid, 'velahostra_links', 'MEMBER')) LOOP
        EXECUTE format('REVOKE CREATE, TEMPORARY ON DATABASE %I FROM %I', current_database(),
                       Item.rolname);
    END LOOP;
    FOR Item IN SELECT n.nspname, a.grantee FROM pg_namespace n CROSS JOIN LATERAL aclexplode(n.nspacl) a
                WHERE a.privilege_type = 'CREATE' AND a.grantee <> n.nspowner
                  AND (a.grantee = 0 OR pg_has_role(a.grantee, 'velahostra_desks', 'MEMBER')
                       OR pg_has_role(a.grantee, 'velahostra_links', 'MEMBER'))
                  AND NOT coalesce((SELECT rolsuper FROM pg_roles WHERE oid = a.grantee), false)
                  AND a.grantee <> (SELECT oid FROM pg_roles WHERE rolname = 'velahostra_owner') LOOP
        IF Item.grantee = 0 THEN
            EXECUTE format('REVOKE CREATE ON SCHEMA %I FROM PUBLIC', Item.nspname);
        ELSE
            EXECUTE format('REVOKE CREATE ON SCHEMA %I FROM %I', Item.nspname,
                           (SELECT rolname FROM pg_roles WHERE oid = Item.grantee));
        END IF;
    END LOOP;
END $$;
)sql";

// The desk roles that can still create something somewhere in the database.
const char* const StillCreating = R"sql(
select r.rolname from pg_roles r
where not r.rolsuper and r.rolname <> 'velahostra_owner'
  and (pg_has_role(r.oid, 'velahostra_desks', 'MEMBER')
       or pg_has_role(r.oid, 'velahostra_links', 'MEMBER'))
  and (has_database_privilege(r.oid, current_database(), 'CREATE')
       or has_database_privilege(r.oid, current_database(), 'TEMPORARY')
       or exists (select from pg_namespace n
                  where n.nspname not like 'pg\_temp\_%' and n.nspname not like 'pg\_toast\_temp\_%'
                    and has_schema_privilege(r.oid, n.oid, 'CREATE')))
order by 1
)sql";

// The zone of the server's own configuration (postgresql.conf), not of this connection; only a
// role that may read the configuration files asks.
const char* const MayReadConfiguration =
    "select (select rolsuper from pg_roles where rolname = current_user) or "
    "pg_has_role('pg_read_all_settings', 'MEMBER')";
// A later setting of a name in the files overrides an earlier one, so the applied row with the
// highest seqno is taken. Names in the files may be in either case, hence lower().
const char* const ConfiguredZone =
    "select setting from pg_file_settings where lower(name) = 'timezone' and applied order by "
    "seqno desc limit 1";

// The hotel's zone: the one asked for, else the one the ledger keeps, else the server's
// configured one, else (a role that cannot read the configuration) this connection's.
std::pair<std::string, std::string> HotelZone(TLedgerConnection& C, const std::string& Asked) {
    if (!Asked.empty()) { // refused here when the server knows no such zone
        C.Exec("check_zone", "select now() at time zone $1", {Asked}, SetupDeadline());
        return {Asked, "--time-zone"};
    }
    // max() returns a row even when T_Ledger is empty, with null in it, so null and an empty text
    // both pass on to the next source. A kept zone outranks the server's configuration: changing
    // postgresql.conf later does not move a prepared ledger to another zone.
    const auto Kept =
        C.Exec("kept_zone", "select max(TimeZone) from public.T_Ledger", {}, SetupDeadline());
    if (!Kept.Rows.empty() && Kept.Rows[0][0] && !Kept.Rows[0][0]->empty())
        return {*Kept.Rows[0][0], "kept on the ledger"};
    // Asked first because a failed query on pg_file_settings would do more than lose the answer:
    // PostgreSQL rejects each further statement of a transaction once one has failed, and
    // PrepareLedger calls this inside its own.
    const auto May = C.Exec("may_read_configuration", MayReadConfiguration, {}, SetupDeadline());
    if (!May.Rows.empty() && May.Rows[0][0] == "t") {
        const auto Configured = C.Exec("configured_zone", ConfiguredZone, {}, SetupDeadline());
        if (!Configured.Rows.empty() && Configured.Rows[0][0] && !Configured.Rows[0][0]->empty())
            return {*Configured.Rows[0][0], "the server's configuration"};
    }
    const auto Session =
        C.Exec("session_zone", "select current_setting('TimeZone')", {}, SetupDeadline());
    return {Session.Rows.at(0).at(0).value_or("UTC"), "this connection's setting"};
}

// What a desk may do, kept by the server: read every desk's records (copies and CardInfo need
// them), add its own (the desk is the role that writes), settle only its own running marks,
// never delete, and move room times only as the room trigger allows.
const char* const Rules = R"sql(
CREATE OR REPLACE FUNCTION velahostra_record_desk() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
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
-- Only what is granted below, whatever an older setup or anyone else granted: privileges on the
-- ledger's tables, sequences and columns are taken from every role but the owner first.
DO $$
DECLARE
    Item record;
BEGIN
    FOR Item IN SELECT DISTINCT c.oid::regclass AS Name, a.grantee
                FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                CROSS JOIN LATERAL aclexplode(coalesce(c.relacl, acldefault('r', c.relowner))) a
                WHERE n.nspname = 'public' AND a.grantee <> c.relowner
                UNION
                SELECT DISTINCT c.oid::regclass, a.grantee
                FROM pg_attribute t JOIN pg_class c ON c.oid = t.attrelid
                JOIN pg_namespace n ON n.oid = c.relnamespace
                CROSS JOIN LATERAL aclexplode(t.attacl) a
                WHERE n.nspname = 'public' AND t.attacl IS NOT NULL AND a.grantee <> c.relowner LOOP
        IF Item.grantee = 0 THEN
            EXECUTE format('REVOKE ALL ON %s FROM PUBLIC', Item.Name);
        ELSE
            EXECUTE format('REVOKE ALL ON %s FROM %I', Item.Name,
                           (SELECT rolname FROM pg_roles WHERE oid = Item.grantee));
        END IF;
    END LOOP;
END $$;
GRANT SELECT, INSERT, UPDATE (LastCheckInTime) ON T_Room TO velahostra_desks;
-- Column by column: a table-wide UPDATE would let a desk LOCK the table against every other.
GRANT SELECT, INSERT, UPDATE (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,
    CheckOutTime, IsCopy, GuestName, OpratingTime, Desk, RequestId, Outcome, Fingerprint)
    ON T_IssueCardRecord TO velahostra_desks;
GRANT USAGE ON SEQUENCE t_issuecardrecord_id_seq TO velahostra_desks;
GRANT SELECT ON T_Ledger, T_RecordsChange, T_RoomMap, T_RecordRoom TO velahostra_desks;
-- Retention, by the ledger's days: any desk may start it, none may choose the days. No lock of
-- the whole ledger: each run takes the rows no other run holds, so a desk that keeps its run's
-- transaction open stops nobody else's.
CREATE OR REPLACE FUNCTION velahostra_forget_guests(Batch integer) RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Days integer;
    Zone text;
    Done integer := 0;
BEGIN
    SELECT RetentionDays, TimeZone INTO Days, Zone FROM public.T_Ledger;
    IF coalesce(Days, 0) <= 0 THEN
        RETURN 0;
    END IF;
    UPDATE public.T_IssueCardRecord SET GuestName = NULL, RegisterId = NULL WHERE Id IN (
        SELECT Id FROM public.T_IssueCardRecord
        WHERE CheckOutTime < (now() AT TIME ZONE coalesce(Zone, current_setting('TimeZone')))
                             - Days * interval '1 day'
          AND (GuestName IS NOT NULL OR RegisterId IS NOT NULL)
        LIMIT greatest(Batch, 0) FOR UPDATE SKIP LOCKED);
    GET DIAGNOSTICS Done = ROW_COUNT;
    RETURN Done;
END $$;
REVOKE ALL ON FUNCTION velahostra_forget_guests(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION velahostra_forget_guests(integer) TO velahostra_desks;
-- No desk fills the ledger: at most T_Ledger.RowsPerHour records a desk per hour (0: no bound).
-- Past it the server refuses the record (SQLSTATE VR001, not for good), which then waits in the
-- desk's outbox for the next hour. The counters are the server's: desks may not read or write
-- them.
CREATE TABLE IF NOT EXISTS public.T_DeskRate (
    Desk text NOT NULL,
    Hour timestamptz NOT NULL,
    Rows integer NOT NULL,
    PRIMARY KEY (Desk, Hour)
);
CREATE OR REPLACE FUNCTION velahostra_desk_rate() RETURNS trigger LANGUAGE plpgsql
SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Bound integer;
    Written integer;
    ThisHour timestamptz := date_trunc('hour', now());
BEGIN
    SELECT RowsPerHour INTO Bound FROM public.T_Ledger;
    IF coalesce(Bound, 0) <= 0 THEN
        RETURN NEW;
    END IF;
    INSERT INTO public.T_DeskRate AS Kept (Desk, Hour, Rows) VALUES (session_user, ThisHour, 1)
        ON CONFLICT (Desk, Hour) DO UPDATE SET Rows = Kept.Rows + 1 RETURNING Rows INTO Written;
    IF Written = 1 THEN
        DELETE FROM public.T_DeskRate WHERE Desk = session_user AND Hour < ThisHour;
    END IF;
    IF Written > Bound THEN
        RAISE EXCEPTION 'desk % wrote % records this hour, the ledger''s bound; the rest wait in its outbox until the next hour',
            session_user, Bound USING ERRCODE = 'VR001';
    END IF;
    RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION velahostra_desk_rate() FROM PUBLIC;
DROP TRIGGER IF EXISTS T_IssueCardRecord_Rate ON T_IssueCardRecord;
CREATE TRIGGER T_IssueCardRecord_Rate BEFORE INSERT ON T_IssueCardRecord
    FOR EACH ROW EXECUTE FUNCTION velahostra_desk_rate();
)sql";

} // namespace

// Tells whether a name can serve as a desk's role: 1 to 63 bytes, no control characters, no '/',
// ':' or '\'. PostgreSQL in its usual build cuts longer identifiers to 63 bytes, so two long names
// could end as one role. The size counts bytes, not characters: 21 Chinese characters of three
// bytes each fill it exactly, 22 make 66 and are refused. Spaces and quotes pass, so SQL text
// needs the name through C.Identifier.
bool ValidDeskName(const std::string& Name) {
    if (Name.empty() || Name.size() > 63)
        return false;
    // The cast keeps UTF-8 names valid: where char is signed, the byte 0xE6 is -26 and would count
    // as a control character below 0x20.
    for (const char C : Name)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '/' || C == ':' || C == '\\')
            return false;
    return true;
}

// Makes a new ledger or brings an existing one up to the present rules, and may be run again.
// Roles and tables are made when absent, and settings the plan leaves out keep their stored
// values. Each run gives the roles named in Plan new passwords, so the returned pass lines must
// replace what those desks and links hold. Login roles the plan does not name keep their
// passwords.
TPreparedLedger PrepareLedger(const std::string& AdminConnInfo, const TLedgerPlan& Plan) {
    return WithSetupConnection(AdminConnInfo, [&](TLedgerConnection& C) {
        const std::string Database = PgConnInfo::Value(AdminConnInfo, "dbname");
        const std::string Host = PgConnInfo::Value(AdminConnInfo, "host");
        const std::string Port = PgConnInfo::Value(AdminConnInfo, "port");
        TPreparedLedger Prepared;
        // PostgreSQL rolls back role and table changes like data, so an error thrown before the
        // commit leaves nothing half made. The locks that ALTER and DROP take on the tables also
        // last until then, and desks at work wait for them.
        C.Script("begin", SetupDeadline());
        // T_Ledger is made here, ahead of the schema script, because HotelZone reads it first; ADD
        // COLUMN IF NOT EXISTS brings an older table along. CURRENT_USER is made a member of the
        // owner role for the ownership changes and SET ROLE below, and the owner needs CREATE on
        // the schema before tables can be given to it. The inner BEGIN with its EXCEPTION is a
        // subtransaction: losing the race for a role name undoes that one CREATE ROLE and not the
        // whole setup.
        C.Script(R"sql(
DO $$
DECLARE
    Name text;
BEGIN
    -- Roles belong to the whole server: another database's setup may make one at the same time.
    FOREACH Name IN ARRAY ARRAY['velahostra_owner', 'velahostra_desks', 'velahostra_links'] LOOP
        IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = Name) THEN
            BEGIN
                EXECUTE format('CREATE ROLE %I NOLOGIN', Name);
            EXCEPTION WHEN duplicate_object OR unique_violation THEN
                NULL;
            END;
        END IF;
    END LOOP;
END $$;
GRANT velahostra_owner TO CURRENT_USER;
GRANT CREATE ON SCHEMA public TO velahostra_owner;
CREATE TABLE IF NOT EXISTS public.T_Ledger (SchemaVersion integer NOT NULL, TimeZone text);
ALTER TABLE public.T_Ledger ADD COLUMN IF NOT EXISTS RetentionDays integer;
ALTER TABLE public.T_Ledger ADD COLUMN IF NOT EXISTS RowsPerHour integer;
)sql",
                 SetupDeadline());
        // Runs while still the administrator. Rules later alters these tables and replaces these
        // functions as velahostra_owner, which PostgreSQL allows only to their owner; T_Ledger,
        // made just above, changes hands here too. In the LIKE pattern the backslash makes the
        // underscore a plain character instead of a wildcard.
        C.Script(TakeOwnership, SetupDeadline());
        // Comes before the schema script, which could otherwise fire foreign triggers with the
        // owner's rights. Names decide what stays: a table, index, trigger, policy, constraint or
        // function added to the ledger must also be added to the lists in Sweep, or the next run
        // drops it, a table with its rows. Other programs' tables do not survive in schema public
        // either.
        C.Script(Sweep, SetupDeadline());
        // A DO block returns no rows, so Sweep adds a line per dropped object to the setting
        // velahostra.dropped. That setting is local to the transaction and must be read before the
        // commit. The argument true makes current_setting give null instead of an error when it
        // was never set.
        const auto Swept = C.Exec("swept", "select current_setting('velahostra.dropped', true)", {},
                                  SetupDeadline());
        if (!Swept.Rows.empty() && Swept.Rows[0][0]) {
            std::string Line;
            for (std::istringstream Lines(*Swept.Rows[0][0]); std::getline(Lines, Line);)
                if (!Line.empty())
                    Prepared.Dropped.push_back(Line);
        }
        // Must stand before SET ROLE, since MayReadConfiguration asks about current_user, and
        // before T_Ledger is emptied, since the kept zone is read from it.
        std::tie(Prepared.TimeZone, Prepared.ZoneFrom) = HotelZone(C, Plan.TimeZone);
        // What is made from here to RESET ROLE belongs to velahostra_owner. The SECURITY DEFINER
        // functions in Rules therefore run with that role's rights and not with the
        // administrator's.
        C.Script("SET ROLE velahostra_owner", SetupDeadline());
        C.Script(SharedLedgerSchema(), SetupDeadline());
        // Needs the tables of the schema script. Inside a SECURITY DEFINER function current_user
        // is the owner while session_user stays the desk, so the desk trigger leaves Desk alone
        // during velahostra_forget_guests and the rate trigger still counts by desk. With
        // RowsPerHour 3, a desk's first record in an hour sets its counter to 1 and clears its
        // older hours; the fourth makes it 4 and raises VR001, which also undoes that step, so 3
        // remains. With RetentionDays 30, a run on 30 June at noon clears names of stays that
        // ended before 31 May at noon.
        C.Script(Rules, SetupDeadline());
        // Follows Rules because Rules first revokes the privileges other roles hold on tables in
        // public; a table grant made earlier would be lost.
        C.Script(HotelLinkRules(), SetupDeadline());
        // coalesce replaces null only: a ledger without stored values gets 0 days and
        // DeskRowsPerHour, while a stored 0 stays 0 and means no bound.
        const auto Kept = C.Exec(
            "kept_settings",
            "select coalesce(max(RetentionDays), 0), coalesce(max(RowsPerHour), $1::integer) "
            "from public.T_Ledger",
            {std::to_string(DeskRowsPerHour)}, SetupDeadline());
        // The plan outranks the kept value: 30 asked and 90 kept give 30, nothing asked gives 90.
        // A negative number becomes 0 in the INSERT below, and velahostra_forget_guests then
        // forgets nothing.
        const int RetentionDays =
            Plan.RetentionDays.value_or(std::stoi(Kept.Rows.at(0).at(0).value_or("0")));
        // Clamped at 0 because velahostra_desk_rate takes 0 and less as no bound; the caller gets
        // back the number that is stored.
        Prepared.RowsPerHour =
            std::max(Plan.RowsPerHour.value_or(std::stoi(Kept.Rows.at(0).at(1).value_or("0"))), 0);
        // Deleting and inserting leaves one row however many there were. velahostra_forget_guests
        // and velahostra_desk_rate read T_Ledger without a WHERE, so with a second row it would be
        // open which one they obey. This has to follow HotelZone and kept_settings, which read the
        // old row. The zone goes into the text through C.Literal, as no parameters are passed with
        // a script.
        C.Script("DELETE FROM public.T_Ledger; INSERT INTO public.T_Ledger (SchemaVersion, "
                 "TimeZone, RetentionDays, RowsPerHour) VALUES (" +
                     std::to_string(LedgerSchemaVersion) + ", " + C.Literal(Prepared.TimeZone) +
                     ", " + std::to_string(std::max(RetentionDays, 0)) + ", " +
                     std::to_string(Prepared.RowsPerHour) + ")",
                 SetupDeadline());
        // A plan without a map leaves the stored one alone; an empty map clears it. Other
        // connections see the old rows until the commit and the new ones after it.
        if (Plan.WorkstationMap) {
            C.Script("DELETE FROM public.T_WorkstationMap", SetupDeadline());
            for (const auto& Station : *Plan.WorkstationMap)
                C.Exec("workstation_map",
                       "insert into public.T_WorkstationMap (Workstation, EncoderNo) "
                       "values ($1, $2::integer)",
                       {Station.Name, std::to_string(Station.EncoderNo)}, SetupDeadline());
        }
        if (Plan.RoomMap) {
            // The whole map, in the same transaction as everything else.
            C.Script("DELETE FROM public.T_RoomMap", SetupDeadline());
            for (const auto& Mapped : *Plan.RoomMap)
                C.Exec("room_map",
                       "insert into public.T_RoomMap (PmsRoom, Building, Floor, Room, LockKey) "
                       "values ($1, $2::integer, $3::integer, $4::integer, $5)",
                       {Mapped.PmsRoom, std::to_string(Mapped.Building),
                        std::to_string(Mapped.Floor), std::to_string(Mapped.Room),
                        Mapped.LockKey()},
                       SetupDeadline());
        }
        // velahostra_owner was made without CREATEROLE, so the login roles are the administrator's
        // to make.
        C.Script("RESET ROLE", SetupDeadline());
        // A desk's or link's role may do nothing beyond its work, on at most ConnectionLimit
        // connections, none of them left waiting inside a transaction.
        const auto MakeRole = [&](const std::string& Name, const char* Group) {
            const std::string Role = C.Identifier(Name), Password = NewPassword();
            const auto Exists = C.Exec("role_exists", "select 1 from pg_roles where rolname = $1",
                                       {Name}, SetupDeadline());
            // Each attribute is written out because ALTER ROLE leaves the ones it does not name as
            // they were; LOGIN also reopens a role closed by DropDesk. The server is sent what
            // C.Verifier makes of the password, and the password itself goes only into the pass
            // lines.
            C.Script((Exists.Rows.empty() ? "CREATE ROLE " : "ALTER ROLE ") + Role +
                         " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS "
                         "CONNECTION LIMIT " +
                         std::to_string(Plan.ConnectionLimit) + " PASSWORD " +
                         C.Literal(C.Verifier(Password, Name)),
                     SetupDeadline());
            // These defaults apply from the role's next login. With 10 s against 60 s, a statement
            // held up by a lock gives up on the lock long before its own time is out.
            for (const char* Default :
                 {"statement_timeout = '60s'", "idle_in_transaction_session_timeout = '60s'",
                  "lock_timeout = '10s'"})
                C.Script("ALTER ROLE " + Role + " SET " + Default, SetupDeadline());
            // A desk is no link and a link no desk, whatever the role was before.
            for (const char* Other : {"velahostra_desks", "velahostra_links"})
                if (std::string(Other) != Group)
                    C.Script(std::string("REVOKE ") + Other + " FROM " + Role, SetupDeadline());
            C.Script(std::string("GRANT ") + Group + " TO " + Role, SetupDeadline());
            return TDeskRole{Name, PassLines(Host, Port, Database, Name, Password),
                             PgConnInfo::ForRole(AdminConnInfo, Name)};
        };
        // A name belongs in one list only. Given in both, it would end as a link: the second call
        // takes velahostra_desks away again and replaces the password returned by the first.
        for (const auto& Desk : Plan.Desks)
            Prepared.Desks.push_back(MakeRole(Desk, "velahostra_desks"));
        for (const auto& Link : Plan.Links)
            Prepared.Links.push_back(MakeRole(Link, "velahostra_links"));
        // Has to follow MakeRole, as it finds desks and links by their membership in the two
        // groups. PostgreSQL grants TEMPORARY on a database to PUBLIC by default, so revoking it
        // from the roles alone would change nothing. Grantee 0 in the access lists stands for
        // PUBLIC.
        C.Script(NoCreating, SetupDeadline());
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
        // NoCreating takes back what was granted to these roles and to PUBLIC; a right that
        // reaches a desk through some other role is still there, and the privilege functions in
        // StillCreating count it. Throwing here, before the commit, undoes the whole run, new
        // passwords included, so desks keep working with the ones they have. By now the owner role
        // has also been taken from each login role, the administrator's too, so no later statement
        // may rely on it.
        const auto Creating = C.Exec("still_creating", StillCreating, {}, SetupDeadline());
        if (!Creating.Rows.empty()) {
            std::string Roles;
            for (const auto& Row : Creating.Rows)
                Roles += (Roles.empty() ? "" : ", ") + Row[0].value_or("");
            throw ELedgerSetupError(
                "desk roles that can still create objects in the database: " + Roles +
                    " (a grant to them or to a role they belong to gives it back); revoke it and "
                    "run --prepare-ledger again",
                false);
        }
        // Tables, rules, roles and passwords take effect together here, and Prepared is returned
        // only after the server has them.
        C.Script("commit", SetupDeadline());
        return Prepared;
    });
}

// Closes a desk's access without dropping its role: grants and group membership stay, and naming
// the desk in a later PrepareLedger lets it log in again with a new password. A name with no role
// fails at the ALTER ROLE.
void DropDesk(const std::string& AdminConnInfo, const std::string& Desk) {
    WithSetupConnection(AdminConnInfo, [&](TLedgerConnection& C) {
        // First, and with no begin around the two statements, so it is in force when the
        // connections end; in the other order a desk could log in again in between.
        C.Script("ALTER ROLE " + C.Identifier(Desk) + " NOLOGIN", SetupDeadline());
        // A role that cannot log in keeps the connections it has: they end here.
        C.Exec("end_desk_connections",
               "select count(pg_terminate_backend(pid)) from pg_stat_activity where usename = $1",
               {Desk}, SetupDeadline());
        return 0;
    });
}

// Returns the stored schema version, or 0 when there is no T_Ledger on the search path or it has
// no row. to_regclass answers null for a missing table where a plain query would raise an error,
// and that is why the table is looked up first.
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

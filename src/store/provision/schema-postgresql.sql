-- The shared room ledger on PostgreSQL: the same two tables as Client.mdb, for every front desk of
-- a hotel. velahostra-setup --room-store runs this (running it again changes nothing); the program
-- never creates or alters tables. Date-times are local lock times, hence without time zone.

CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          text PRIMARY KEY,
    LastCheckInTime timestamp without time zone
);

CREATE TABLE IF NOT EXISTS T_IssueCardRecord (
    Id              bigserial PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text,
    CardType        integer,
    LastCheckInTime timestamp without time zone,
    CheckInTime     timestamp without time zone,
    CheckOutTime    timestamp without time zone,
    IsCopy          boolean,
    GuestName       text,
    OpratingTime    timestamp without time zone,
    Desk            text -- the desk that made the card (DeskName, else its host name)
);
-- A room's records newest first (the records window's room filter, a room's newest card):
-- replaces the index on RoomNo alone, which made a busy room's every record be read and sorted.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomTime
    ON T_IssueCardRecord (RoomNo, OpratingTime DESC NULLS LAST, Id DESC);
DROP INDEX IF EXISTS IX_IssueCardRecord_RoomNo;
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
-- Each card write's own key: a record written again (a repeat after a broken connection, a desk's
-- replay after an outage) is kept once. Added to ledgers made before it.
ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS RecordKey text;
CREATE UNIQUE INDEX IF NOT EXISTS UX_IssueCardRecord_RecordKey ON T_IssueCardRecord (RecordKey);
-- The PMS's id of the request (if it sent one) and how the write ended (empty: a card was made;
-- else why not), so that a request sent again to any desk is answered, never written twice.
ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS RequestId text;
ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS Outcome text;
-- Found by the desk and the id's digest (no id, however long, can exceed an index row): a desk's
-- earlier outcome is its own, never a row another desk wrote.
DROP INDEX IF EXISTS IX_IssueCardRecord_RequestId;
DROP INDEX IF EXISTS IX_IssueCardRecord_RequestDigest;
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_DeskRequest
    ON T_IssueCardRecord (Desk, md5(RequestId));
-- What the request asked for (a hash of its type, room and stay): an id sent again with another
-- request is refused, never answered with the first one's card.
ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS Fingerprint text;
-- "What is this card?": a card's records by its number.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_CardNo ON T_IssueCardRecord (CardNo);
-- A room's newest check-out, asked by every CardInfo and copy: few rows, found at once rather
-- than by walking a busy room's records (or the whole ledger newest first).
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_CheckedOut
    ON T_IssueCardRecord (RoomNo, OpratingTime DESC) WHERE Outcome = 'checked-out';
-- The server keeps a room's first-card time honest, whatever a desk sends: it never lies more
-- than 10 minutes ahead of the hotel's local time (refused, SQLSTATE VH001: a desk's outbox
-- keeps such an entry aside), and it only moves forward (an older time, a late replay, leaves the
-- row as it is, without an error).
-- Every function of the ledger names its tables with their schema and searches the connection's
-- temporary schema last: nothing a desk's own connection makes can stand in for the ledger's.
CREATE OR REPLACE FUNCTION velahostra_room_time() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Zone text;
BEGIN
    -- The hotel's zone, as --prepare-ledger fixed it; a ledger never prepared (one role, no
    -- rules to keep) has none and compares in the connection's.
    IF to_regclass('public.t_ledger') IS NOT NULL THEN
        EXECUTE 'SELECT TimeZone FROM public.T_Ledger' INTO Zone;
    END IF;
    IF NEW.LastCheckInTime > (now() AT TIME ZONE coalesce(Zone, current_setting('TimeZone')))
                             + interval '10 minutes' THEN
        RAISE EXCEPTION 'room % first-card time % lies in the future', NEW.RoomNo,
            NEW.LastCheckInTime USING ERRCODE = 'VH001';
    END IF;
    IF TG_OP = 'UPDATE' AND OLD.LastCheckInTime IS NOT NULL
       AND (NEW.LastCheckInTime IS NULL OR NEW.LastCheckInTime < OLD.LastCheckInTime) THEN
        RETURN NULL;
    END IF;
    RETURN NEW;
END $$;
DROP TRIGGER IF EXISTS T_Room_Forward ON T_Room;
CREATE TRIGGER T_Room_Forward BEFORE INSERT OR UPDATE ON T_Room
    FOR EACH ROW EXECUTE FUNCTION velahostra_room_time();
-- No stored value longer than a request can carry (16,384 bytes): a role that could write one
-- would make every desk that reads it wait. Rows written before are left as they are (NOT VALID);
-- what the desks read is clipped in their statements anyway.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_constraint WHERE conname = 'ck_issuecardrecord_sizes') THEN
        ALTER TABLE T_IssueCardRecord ADD CONSTRAINT CK_IssueCardRecord_Sizes CHECK (
            octet_length(RegisterId) <= 16384 AND octet_length(CardNo) <= 64
            AND octet_length(RoomNo) <= 16384 AND octet_length(GuestName) <= 16384
            AND octet_length(Desk) <= 256 AND octet_length(RecordKey) <= 256
            AND octet_length(RequestId) <= 16384 AND octet_length(Outcome) <= 64
            AND octet_length(Fingerprint) <= 128) NOT VALID;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_constraint WHERE conname = 'ck_room_sizes') THEN
        ALTER TABLE T_Room ADD CONSTRAINT CK_Room_Sizes CHECK (octet_length(RoomNo) <= 16384)
            NOT VALID;
    END IF;
END $$;
-- The records window, newest first, page by page.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_Newest
    ON T_IssueCardRecord (OpratingTime DESC NULLS LAST, Id DESC);
-- A change to the records or rooms is announced once per statement, so that a desk's open records
-- window reads again only then (it listens on a connection of its own). Anyone may NOTIFY, so the
-- window then asks the counters: one per writing role, so that no desk waits on another's
-- transaction, raised by the server whoever writes.
CREATE TABLE IF NOT EXISTS T_RecordsChange (Writer text PRIMARY KEY, Changes bigint NOT NULL);
CREATE OR REPLACE FUNCTION velahostra_records_changed() RETURNS trigger LANGUAGE plpgsql
SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO public.T_RecordsChange AS Kept (Writer, Changes) VALUES (session_user, 1)
        ON CONFLICT (Writer) DO UPDATE SET Changes = Kept.Changes + 1;
    PERFORM pg_notify('velahostra_records', '');
    RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS T_IssueCardRecord_Notify ON T_IssueCardRecord;
CREATE TRIGGER T_IssueCardRecord_Notify AFTER INSERT OR UPDATE OR DELETE ON T_IssueCardRecord
    FOR EACH STATEMENT EXECUTE FUNCTION velahostra_records_changed();
DROP TRIGGER IF EXISTS T_Room_Notify ON T_Room;
CREATE TRIGGER T_Room_Notify AFTER INSERT OR UPDATE OR DELETE ON T_Room
    FOR EACH STATEMENT EXECUTE FUNCTION velahostra_records_changed();
-- Every room the records name, kept by the server whoever writes: the records window's room
-- filter finds its rooms here at once, not by a seek per room through millions of records. Desks
-- only read it. A record's room never leaves it (a room with no records left finds none).
CREATE TABLE IF NOT EXISTS T_RecordRoom (RoomNo text PRIMARY KEY);
CREATE OR REPLACE FUNCTION velahostra_record_rooms() RETURNS trigger LANGUAGE plpgsql
SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF TG_LEVEL = 'ROW' THEN
        INSERT INTO public.T_RecordRoom VALUES (NEW.RoomNo) ON CONFLICT DO NOTHING;
    ELSE
        INSERT INTO public.T_RecordRoom SELECT DISTINCT RoomNo FROM Added
            WHERE RoomNo IS NOT NULL ON CONFLICT DO NOTHING;
    END IF;
    RETURN NULL;
END $$;
-- The triggers first: they hold every desk's writes until this transaction ends, so the rooms
-- read below and the ones the triggers add leave none out.
DROP TRIGGER IF EXISTS T_IssueCardRecord_Rooms ON T_IssueCardRecord;
CREATE TRIGGER T_IssueCardRecord_Rooms AFTER INSERT ON T_IssueCardRecord
    REFERENCING NEW TABLE AS Added FOR EACH STATEMENT EXECUTE FUNCTION velahostra_record_rooms();
DROP TRIGGER IF EXISTS T_IssueCardRecord_Moved ON T_IssueCardRecord;
CREATE TRIGGER T_IssueCardRecord_Moved AFTER UPDATE OF RoomNo ON T_IssueCardRecord
    FOR EACH ROW WHEN (NEW.RoomNo IS NOT NULL AND NEW.RoomNo IS DISTINCT FROM OLD.RoomNo)
    EXECUTE FUNCTION velahostra_record_rooms();
-- Filled once, when it is new: a ledger of records made before it.
INSERT INTO T_RecordRoom SELECT DISTINCT RoomNo FROM T_IssueCardRecord
    WHERE RoomNo IS NOT NULL AND NOT EXISTS (SELECT FROM T_RecordRoom) ON CONFLICT DO NOTHING;
-- The PMS's room numbers and the lock's for them, for the key link (velahostra-setup
-- --prepare-ledger … --room-map FILE). Desks only read it: no desk may point a room at another
-- door. LockKey is the key the records keep for the lock room.
CREATE TABLE IF NOT EXISTS T_RoomMap (
    PmsRoom  text PRIMARY KEY,
    Building integer NOT NULL,
    Floor    integer NOT NULL,
    Room     integer NOT NULL,
    LockKey  text NOT NULL UNIQUE
);

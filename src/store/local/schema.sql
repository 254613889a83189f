-- Client.mdb: the door-lock kind's rooms and issued cards. Provisioning runs this once; the
-- program never creates or alters tables. Date-times are local ISO text
-- 'YYYY-MM-DD HH:MM:SS.sss'; NULL means no time stored. Booleans are 0/1.
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          TEXT,
    LastCheckInTime TEXT
);
CREATE INDEX IF NOT EXISTS IX_Room_RoomNo ON T_Room (RoomNo);

CREATE TABLE IF NOT EXISTS T_IssueCardRecord (
    Id              INTEGER PRIMARY KEY,
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime TEXT,
    CheckInTime     TEXT,
    CheckOutTime    TEXT,
    IsCopy          INTEGER,
    GuestName       TEXT,
    OpratingTime    TEXT,
    RequestId       TEXT, -- the PMS's id of the request, if it sent one
    Outcome         TEXT, -- empty: a card was made; 'erased'; else why not ('busy', 'no-card', ...)
    Fingerprint     TEXT, -- a hash of what the request asked for: its id is bound to it
    RecordKey       TEXT  -- one card write's key: its outcome replaces its 'running' record
);
CREATE UNIQUE INDEX IF NOT EXISTS UX_IssueCardRecord_RecordKey ON T_IssueCardRecord (RecordKey);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RequestId ON T_IssueCardRecord (RequestId);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_CardNo ON T_IssueCardRecord (CardNo);
-- The records window: newest first within a time range, and a room's records.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomNo ON T_IssueCardRecord (RoomNo);

-- The PMS's room numbers and the lock's for them (velahostra-setup --room-map), for the key link,
-- whose PMS names rooms as it knows them. LockKey is the key the records keep for the lock room.
CREATE TABLE IF NOT EXISTS T_RoomMap (
    PmsRoom  TEXT PRIMARY KEY,
    Building INTEGER NOT NULL,
    Floor    INTEGER NOT NULL,
    Room     INTEGER NOT NULL,
    LockKey  TEXT NOT NULL UNIQUE
);

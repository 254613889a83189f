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

-- Room keys as trigrams, so that a filter on any part of a room key (three characters or more)
-- finds its rows without reading every record. Kept by triggers, whoever writes the records.
CREATE VIRTUAL TABLE IF NOT EXISTS T_IssueCardRecord_RoomText USING fts5(
    RoomNo, content = 'T_IssueCardRecord', content_rowid = 'Id',
    tokenize = 'trigram case_sensitive 1');
CREATE TRIGGER IF NOT EXISTS T_IssueCardRecord_RoomText_Add AFTER INSERT ON T_IssueCardRecord
BEGIN
    INSERT INTO T_IssueCardRecord_RoomText (rowid, RoomNo) VALUES (new.Id, new.RoomNo);
END;
CREATE TRIGGER IF NOT EXISTS T_IssueCardRecord_RoomText_Remove AFTER DELETE ON T_IssueCardRecord
BEGIN
    INSERT INTO T_IssueCardRecord_RoomText (T_IssueCardRecord_RoomText, rowid, RoomNo)
        VALUES ('delete', old.Id, old.RoomNo);
END;
CREATE TRIGGER IF NOT EXISTS T_IssueCardRecord_RoomText_Move
AFTER UPDATE OF RoomNo ON T_IssueCardRecord
BEGIN
    INSERT INTO T_IssueCardRecord_RoomText (T_IssueCardRecord_RoomText, rowid, RoomNo)
        VALUES ('delete', old.Id, old.RoomNo);
    INSERT INTO T_IssueCardRecord_RoomText (rowid, RoomNo) VALUES (new.Id, new.RoomNo);
END;

-- The PMS's room numbers and the lock's for them (velahostra-setup --room-map), for the key link,
-- whose PMS names rooms as it knows them. LockKey is the key the records keep for the lock room.
CREATE TABLE IF NOT EXISTS T_RoomMap (
    PmsRoom  TEXT PRIMARY KEY,
    Building INTEGER NOT NULL,
    Floor    INTEGER NOT NULL,
    Room     INTEGER NOT NULL,
    LockKey  TEXT NOT NULL UNIQUE
);

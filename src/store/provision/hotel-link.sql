-- The hotel's one key link (velahostra-link) and the desks that make its keys, on the ledger. The
-- link adds a job for each key request and reads its answer; a desk takes and answers only the
-- jobs of the encoder it registered. Neither role writes these tables: every step is one of the
-- functions below, which keep the rules whatever a role sends.
CREATE TABLE IF NOT EXISTS public.T_Encoders (
    EncoderNo integer PRIMARY KEY,
    Desk      text NOT NULL,
    State     text NOT NULL,
    Since     timestamptz NOT NULL,
    Seen      timestamptz NOT NULL
);
CREATE TABLE IF NOT EXISTS public.T_WorkstationMap (
    Workstation text PRIMARY KEY,
    EncoderNo   integer NOT NULL
);
CREATE TABLE IF NOT EXISTS public.T_KeyJobs (
    JobId     bigserial PRIMARY KEY,
    Link      text NOT NULL,
    Digest    text UNIQUE, -- the request's, when a repeat of it can be told; else NULL
    EncoderNo integer NOT NULL,
    Request   text NOT NULL,
    Created   timestamptz NOT NULL,
    Desk      text,        -- the desk that took it
    HeldUntil timestamptz, -- while the desk works, renewed by it
    Answer    text,
    Answered  timestamptz
);
CREATE INDEX IF NOT EXISTS IX_KeyJobs_Waiting ON public.T_KeyJobs (EncoderNo, JobId)
    WHERE Answer IS NULL;
CREATE TABLE IF NOT EXISTS public.T_LinkLease (
    Name   text PRIMARY KEY,
    Holder text NOT NULL,
    Until  timestamptz NOT NULL
);
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_constraint WHERE conname = 'ck_keyjobs_sizes') THEN
        ALTER TABLE public.T_KeyJobs ADD CONSTRAINT CK_KeyJobs_Sizes CHECK (
            octet_length(Request) <= 16384 AND octet_length(Answer) <= 16384
            AND octet_length(Digest) <= 128);
    END IF;
END $$;

-- A desk says that its encoder is there and how it is, every few seconds while it runs. An
-- encoder number another desk uses is refused while that desk is alive (seen in the last 15 s).
CREATE OR REPLACE FUNCTION velahostra_encoder_seen(TheEncoder integer, Words text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Holder text;
BEGIN
    INSERT INTO public.T_Encoders AS Kept (EncoderNo, Desk, State, Since, Seen)
        VALUES (TheEncoder, session_user, left(coalesce(Words, ''), 200), now(), now())
        ON CONFLICT (EncoderNo) DO UPDATE SET
            Since = CASE WHEN Kept.Desk = session_user AND Kept.State = EXCLUDED.State
                         THEN Kept.Since ELSE now() END,
            Desk = session_user, State = EXCLUDED.State, Seen = now()
        WHERE Kept.Desk = session_user OR Kept.Seen <= now() - interval '15 seconds';
    IF NOT FOUND THEN
        SELECT Desk INTO Holder FROM public.T_Encoders WHERE EncoderNo = TheEncoder;
        RAISE EXCEPTION 'encoder % is the encoder of desk %, which is running; give this desk its own EncoderNo',
            TheEncoder, Holder USING ERRCODE = 'VE001';
    END IF;
END $$;

-- The next job of the desk's encoder, held by it for 6 s (renewed while it works).
CREATE OR REPLACE FUNCTION velahostra_take_job(TheEncoder integer)
RETURNS TABLE (Job bigint, Asked text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT EXISTS (SELECT FROM public.T_Encoders e
                   WHERE e.EncoderNo = TheEncoder AND e.Desk = session_user) THEN
        RAISE EXCEPTION 'encoder % is not registered by desk %', TheEncoder, session_user
            USING ERRCODE = 'VE002';
    END IF;
    RETURN QUERY
    UPDATE public.T_KeyJobs j SET Desk = session_user, HeldUntil = now() + interval '6 seconds'
    WHERE j.JobId = (SELECT w.JobId FROM public.T_KeyJobs w
                     WHERE w.EncoderNo = TheEncoder AND w.Answer IS NULL AND w.Desk IS NULL
                     ORDER BY w.JobId LIMIT 1 FOR UPDATE SKIP LOCKED)
    RETURNING j.JobId, j.Request;
END $$;

-- The desk still works on its job; false once the job is no longer its to answer.
CREATE OR REPLACE FUNCTION velahostra_hold_job(TheJob bigint) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE public.T_KeyJobs SET HeldUntil = now() + interval '6 seconds'
    WHERE JobId = TheJob AND Desk = session_user AND Answer IS NULL;
    RETURN FOUND;
END $$;

-- The desk's answer, once; it wakes the link.
CREATE OR REPLACE FUNCTION velahostra_answer_job(TheJob bigint, Words text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE public.T_KeyJobs SET Answer = Words, Answered = now()
    WHERE JobId = TheJob AND Desk = session_user AND Answer IS NULL;
    IF FOUND THEN
        PERFORM pg_notify('velahostra_answers', TheJob::text);
    END IF;
    RETURN FOUND;
END $$;

-- The link's job for a request: the one the same request made before (Digest), else a new one
-- for the encoder, which wakes its desk. No job is made for an encoder no desk has shown in the
-- last 15 s: Offline is then when it was last seen ('' never), in the hotel's time.
CREATE OR REPLACE FUNCTION velahostra_add_job(TheDigest text, TheEncoder integer, TheRequest text)
RETURNS TABLE (Job bigint, Answer text, Offline text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Found_ record;
    NewJob bigint;
    LastSeen timestamptz;
    Zone text;
BEGIN
    IF TheDigest IS NOT NULL THEN
        SELECT j.JobId, j.Answer INTO Found_ FROM public.T_KeyJobs j WHERE j.Digest = TheDigest;
        IF FOUND THEN
            RETURN QUERY SELECT Found_.JobId, Found_.Answer, NULL::text;
            RETURN;
        END IF;
    END IF;
    SELECT e.Seen INTO LastSeen FROM public.T_Encoders e WHERE e.EncoderNo = TheEncoder;
    IF LastSeen IS NULL OR LastSeen <= now() - interval '15 seconds' THEN
        SELECT l.TimeZone INTO Zone FROM public.T_Ledger l;
        RETURN QUERY SELECT NULL::bigint, NULL::text,
            coalesce(to_char(LastSeen AT TIME ZONE coalesce(Zone, current_setting('TimeZone')),
                             'HH24:MI'), '');
        RETURN;
    END IF;
    -- Answered jobs are kept a week, for repeats and for IT.
    DELETE FROM public.T_KeyJobs
    WHERE JobId IN (SELECT o.JobId FROM public.T_KeyJobs o
                    WHERE o.Answered < now() - interval '7 days' LIMIT 100);
    INSERT INTO public.T_KeyJobs (Link, Digest, EncoderNo, Request, Created)
        VALUES (session_user, TheDigest, TheEncoder, TheRequest, now())
        ON CONFLICT (Digest) DO NOTHING RETURNING JobId INTO NewJob;
    IF NewJob IS NULL THEN -- the same request, added by another call meanwhile
        RETURN QUERY SELECT j.JobId, j.Answer, NULL::text FROM public.T_KeyJobs j
            WHERE j.Digest = TheDigest;
        RETURN;
    END IF;
    PERFORM pg_notify('velahostra_jobs_' || TheEncoder, '');
    RETURN QUERY SELECT NewJob, NULL::text, NULL::text;
END $$;

-- Where the link's job stands: its answer; else, when the desk that took it stopped renewing it
-- for 6 s, Interrupted becomes its answer (it is never run again); else, with GiveUp, a job no
-- desk took is withdrawn. State: 'answered', 'withdrawn', 'taken' or 'waiting'. Looking takes no
-- lock on the job: a desk taking it (FOR UPDATE SKIP LOCKED) must never find it held by a look.
-- Each change re-checks what it saw, so a desk that answers or takes meanwhile wins.
CREATE OR REPLACE FUNCTION velahostra_job_outcome(TheJob bigint, Interrupted text, GiveUp boolean)
RETURNS TABLE (State text, Answer text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Kept record;
BEGIN
    SELECT j.Answer, j.Desk, j.HeldUntil INTO Kept FROM public.T_KeyJobs j
    WHERE j.JobId = TheJob AND j.Link = session_user;
    IF NOT FOUND THEN
        RETURN QUERY SELECT 'withdrawn'::text, NULL::text;
        RETURN;
    ELSIF Kept.Answer IS NOT NULL THEN
        RETURN QUERY SELECT 'answered'::text, Kept.Answer;
        RETURN;
    ELSIF Kept.Desk IS NOT NULL AND Kept.HeldUntil < now() THEN
        UPDATE public.T_KeyJobs j SET Answer = Interrupted, Answered = now()
        WHERE j.JobId = TheJob AND j.Answer IS NULL AND j.HeldUntil < now();
    ELSIF Kept.Desk IS NULL AND GiveUp THEN
        DELETE FROM public.T_KeyJobs j WHERE j.JobId = TheJob AND j.Desk IS NULL AND j.Answer IS NULL;
        IF FOUND THEN
            RETURN QUERY SELECT 'withdrawn'::text, NULL::text;
            RETURN;
        END IF;
    END IF;
    SELECT j.Answer, j.Desk INTO Kept FROM public.T_KeyJobs j WHERE j.JobId = TheJob;
    RETURN QUERY SELECT CASE WHEN Kept.Answer IS NOT NULL THEN 'answered'
                             WHEN Kept.Desk IS NULL THEN 'waiting' ELSE 'taken' END, Kept.Answer;
END $$;

-- A check-out the link settles itself, so that an encoder that is off never fails one: the room's
-- stay ends in the records as a desk's check-out ends it, once per request (TheRequest, as the
-- desk's own check-out names it). The room's lock key; NULL when the room map has no such room.
CREATE OR REPLACE FUNCTION velahostra_check_out(ThePmsRoom text, TheRegister text, TheRequest text)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Key text;
    Zone text;
BEGIN
    SELECT m.LockKey INTO Key FROM public.T_RoomMap m WHERE m.PmsRoom = ThePmsRoom;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    IF TheRequest IS NOT NULL AND EXISTS (
           SELECT FROM public.T_IssueCardRecord r
           WHERE r.RoomNo = Key AND r.RequestId = TheRequest AND r.Outcome = 'checked-out') THEN
        RETURN Key;
    END IF;
    SELECT l.TimeZone INTO Zone FROM public.T_Ledger l;
    -- The desk column names the link (the records' trigger leaves the owner's rows as given).
    INSERT INTO public.T_IssueCardRecord (RegisterId, CardNo, RoomNo, OpratingTime, Desk,
                                          RequestId, Outcome)
        VALUES (left(TheRegister, 16384), '0', Key,
                now() AT TIME ZONE coalesce(Zone, current_setting('TimeZone')), session_user,
                left(TheRequest, 16384), 'checked-out');
    RETURN Key;
END $$;

-- The PMS's connection is held by one link at a time: its lease, renewed while it holds it; a
-- second link takes it only when it has ended. Returns who holds it ('' : the caller).
CREATE OR REPLACE FUNCTION velahostra_hold_link(Who text, Seconds integer) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    Me text := session_user || ' ' || left(coalesce(Who, ''), 200);
    Holder text;
BEGIN
    INSERT INTO public.T_LinkLease AS Kept (Name, Holder, Until)
        VALUES ('pms', Me, now() + least(greatest(Seconds, 1), 60) * interval '1 second')
        ON CONFLICT (Name) DO UPDATE SET Holder = EXCLUDED.Holder, Until = EXCLUDED.Until
        WHERE Kept.Holder = EXCLUDED.Holder OR Kept.Until < now();
    IF FOUND THEN
        RETURN '';
    END IF;
    SELECT l.Holder INTO Holder FROM public.T_LinkLease l WHERE l.Name = 'pms';
    RETURN Holder;
END $$;

CREATE OR REPLACE FUNCTION velahostra_release_link(Who text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    DELETE FROM public.T_LinkLease
    WHERE Name = 'pms' AND Holder = session_user || ' ' || left(coalesce(Who, ''), 200);
END $$;

-- What each desk reports for hotel IT's status page, written by the desk's own role only (as it
-- says it is alive): its computer and its state as the Status request gives it.
CREATE TABLE IF NOT EXISTS public.T_DeskStatus (
    Desk     text PRIMARY KEY,
    Computer text NOT NULL,
    Report   text NOT NULL,
    Seen     timestamptz NOT NULL
);
CREATE OR REPLACE FUNCTION velahostra_desk_report(TheComputer text, TheReport text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO public.T_DeskStatus AS Kept (Desk, Computer, Report, Seen)
        VALUES (session_user, left(coalesce(TheComputer, ''), 255),
                left(coalesce(TheReport, ''), 16384), now())
        ON CONFLICT (Desk) DO UPDATE SET Computer = EXCLUDED.Computer, Report = EXCLUDED.Report,
            Seen = EXCLUDED.Seen;
END $$;

-- A desk's beat, in one statement: its encoder is there (as velahostra_encoder_seen says it) and
-- its report for hotel IT's page (as velahostra_desk_report writes it); a report the same as the
-- last one is sent as NULL, and only its time is renewed. False when there is no report to renew
-- (the desk then sends it whole).
CREATE OR REPLACE FUNCTION velahostra_desk_beat(TheEncoder integer, Words text, TheComputer text,
                                                TheReport text) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM public.velahostra_encoder_seen(TheEncoder, Words);
    IF TheReport IS NULL THEN
        UPDATE public.T_DeskStatus SET Seen = now() WHERE Desk = session_user;
        RETURN FOUND;
    END IF;
    PERFORM public.velahostra_desk_report(TheComputer, TheReport);
    RETURN true;
END $$;

-- Only through the functions, and each only to its side.
REVOKE ALL ON FUNCTION velahostra_encoder_seen(integer, text), velahostra_take_job(integer),
    velahostra_hold_job(bigint), velahostra_answer_job(bigint, text),
    velahostra_add_job(text, integer, text), velahostra_job_outcome(bigint, text, boolean),
    velahostra_check_out(text, text, text), velahostra_hold_link(text, integer),
    velahostra_release_link(text), velahostra_desk_report(text, text),
    velahostra_desk_beat(integer, text, text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION velahostra_encoder_seen(integer, text), velahostra_take_job(integer),
    velahostra_hold_job(bigint), velahostra_answer_job(bigint, text),
    velahostra_desk_report(text, text), velahostra_desk_beat(integer, text, text, text)
    TO velahostra_desks;
GRANT EXECUTE ON FUNCTION velahostra_add_job(text, integer, text),
    velahostra_job_outcome(bigint, text, boolean), velahostra_check_out(text, text, text),
    velahostra_hold_link(text, integer), velahostra_release_link(text) TO velahostra_links;
GRANT SELECT ON public.T_Encoders, public.T_LinkLease TO velahostra_desks, velahostra_links;
GRANT SELECT ON public.T_WorkstationMap, public.T_RoomMap, public.T_Ledger, public.T_DeskStatus
    TO velahostra_links;

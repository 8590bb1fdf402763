-- Velmora reference functions: the swipe decision, its log step, the nightly
-- run and small helpers. All are replaced on every load.
--
-- Display programs. Each row that swipe_validate() returns is one command of
-- the door's display program, played in order:
--   "BUZ" + two unused characters + tune digits (note, pause; tenths of a second)
--   "MS" + row ("1" top, "2" bottom, "G" big) + delay digit + column digit + text
--   "RLY" + delay digit + duration digit + switch string ("+rb" opens the
--          relay and lights the backlight, "+b-r" lights it with the relay shut)
-- Digits are base 36 upwards ("A" = 10, "J" = 19). The display has two rows of
-- 15 characters, so every text is cut to 15.

SET client_min_messages = warning;

CREATE OR REPLACE FUNCTION swipe_program_welcome(firstname text)
RETURNS text[] LANGUAGE sql IMMUTABLE AS $$
    -- 100 ms beep; "WELCOME" and the first name; relay and backlight on for
    -- 10 relay units, and the texts stay 1.9 s.
    SELECT ARRAY['BUZ001', 'MS100WELCOME']
        || CASE WHEN coalesce(btrim($1), '') = '' THEN ARRAY[]::text[]
                ELSE ARRAY['MS200' || left(btrim($1), 15)] END
        || ARRAY['RLYJA+rb'];
$$;

CREATE OR REPLACE FUNCTION swipe_program_refusal(reason text)
RETURNS text[] LANGUAGE sql IMMUTABLE AS $$
    -- 700 ms beep; the reason and where to go; backlight on with the relay
    -- shut for 19 units, and the texts stay 1.9 s.
    SELECT ARRAY['BUZ007', 'MS100' || left($1, 15), 'MS200SEE RECEPTION', 'RLYJJ+b-r'];
$$;

-- A card's best membership on a day, with its rank: 0 valid, 1 suspended,
-- 2 not yet started, 3 lapsed or 'expired'. A valid one comes first, then a
-- suspended one, then one not yet started, then the most recent lapsed one,
-- so that a renewal beside an old expired membership lets the member in. No
-- row when the card has no membership.
CREATE OR REPLACE FUNCTION swipe_best_membership(cardid integer, day date)
RETURNS TABLE (membershipid integer, memberid integer, rank integer)
LANGUAGE sql STABLE AS $$
    SELECT m.id, m.memberid,
           CASE
               WHEN m.status = 'active' AND m.startdate <= $2
                    AND (m.enddate IS NULL OR m.enddate >= $2) THEN 0
               WHEN m.status = 'suspended' THEN 1
               WHEN m.status = 'active' AND m.startdate > $2 THEN 2
               ELSE 3
           END
      FROM membership m
     WHERE m.cardno = $1
     ORDER BY 3, m.enddate DESC NULLS FIRST, m.id DESC
     LIMIT 1;
$$;

-- The swipe decision, named by the door controller's sql_validate setting and
-- called as SELECT * FROM swipe_validate(door, serial, islocal).
--
-- Policy, in this order:
--   card not in idcard                      -> UNKNOWN CARD   (alert U)
--   card without any membership             -> NO MEMBERSHIP  (alert M)
--   best membership suspended               -> SUSPENDED      (alert S)
--   best membership starts in the future    -> NOT YET VALID  (alert N)
--   best membership lapsed or 'expired'     -> EXPIRED        (alert E)
--   valid membership, door locked (mode 0)  -> DOOR LOCKED    (alert L)
--   valid membership otherwise              -> WELCOME + first name
-- "Best" is swipe_best_membership() on today's date. A door without a row in
-- door is treated as active.
--
-- The decision is written to entryexit at once, so that the entry log is
-- complete even when the door goes away before asking for the log step, and
-- so that "the newest entryexit row" is this swipe for a door that decided on
-- a remote database. The door message follows in swipe_processlog().
--
-- The card identifier comes from a reader: it is only ever used as a value,
-- never raises, and is cut to 500 characters like the door controller does.
CREATE OR REPLACE FUNCTION swipe_validate(door integer, serial text, islocal boolean)
RETURNS SETOF text
LANGUAGE plpgsql VOLATILE AS $$
#variable_conflict use_column
DECLARE
    p_door     integer := $1;
    p_serial   text    := left($2, 500);
    p_islocal  boolean := $3;
    v_now      timestamp := clock_timestamp()::timestamp;
    v_today    date      := current_date;
    v_status   integer;
    v_cardid   integer;
    v_msid     integer;
    v_memberid integer;
    v_rank     integer;
    v_first    text;
    v_granted  boolean := false;
    v_reason   text;
    v_alerts   text := '';
    v_program  text[];
    v_eeid     integer;
BEGIN
    SELECT d.status INTO v_status FROM door d WHERE d.id = p_door;

    IF p_serial IS NOT NULL THEN
        SELECT c.id INTO v_cardid FROM idcard c WHERE c.serial = p_serial;
    END IF;

    IF v_cardid IS NULL THEN
        v_reason := 'UNKNOWN CARD';
        v_alerts := 'U';
    ELSE
        SELECT b.membershipid, b.memberid, b.rank
          INTO v_msid, v_memberid, v_rank
          FROM swipe_best_membership(v_cardid, v_today) b;

        IF v_msid IS NULL THEN
            v_reason := 'NO MEMBERSHIP';
            v_alerts := 'M';
        ELSIF v_rank = 1 THEN
            v_reason := 'SUSPENDED';
            v_alerts := 'S';
        ELSIF v_rank = 2 THEN
            v_reason := 'NOT YET VALID';
            v_alerts := 'N';
        ELSIF v_rank = 3 THEN
            v_reason := 'EXPIRED';
            v_alerts := 'E';
        ELSIF v_status = 0 THEN
            v_reason := 'DOOR LOCKED';
            v_alerts := 'L';
        ELSE
            v_granted := true;
            v_reason := 'WELCOME';
        END IF;

        IF v_memberid IS NOT NULL THEN
            SELECT mb.firstname INTO v_first FROM member mb WHERE mb.id = v_memberid;
        END IF;
    END IF;

    IF v_granted THEN
        v_program := swipe_program_welcome(v_first);
    ELSE
        v_program := swipe_program_refusal(v_reason);
    END IF;

    -- Record the swipe. A failure here must not keep the answer from the
    -- door: it is reported as a warning and the program is returned regardless.
    BEGIN
        INSERT INTO entryexit (time, door, notes, access, memberid, membershipid, cardserial, islocal)
        VALUES (v_now, p_door, v_reason, v_granted,
                v_memberid, v_msid, p_serial, p_islocal)
        RETURNING id INTO v_eeid;

        INSERT INTO swipe_pending (time, door, serial, granted, reason, alerts,
                                   memberid, membershipid, entryexitid)
        VALUES (v_now, p_door, p_serial, v_granted, v_reason, v_alerts,
                v_memberid, v_msid, v_eeid);
    EXCEPTION WHEN OTHERS THEN
        RAISE WARNING 'swipe_validate: could not record the swipe: %', SQLERRM;
    END;

    RETURN QUERY SELECT unnest(v_program);
END
$$;

-- The log step, named by the door controller's sql_processlog setting and
-- called as SELECT swipe_processlog(NULL::integer) right after a validation,
-- on the same connection, while the door plays its program.
--
-- Turns pending swipes into door messages (which raise "doormsg" through the
-- trigger on doormsg): NULL takes every pending swipe, a number only that
-- pending swipe. Concurrent callers never take the same swipe twice (rows
-- another caller holds are skipped). Returns the number of door messages
-- added; 0 when nothing was pending.
CREATE OR REPLACE FUNCTION swipe_processlog(pendingid integer)
RETURNS integer
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    n integer;
BEGIN
    WITH picked AS (
        DELETE FROM swipe_pending p
         WHERE p.id IN (SELECT q.id FROM swipe_pending q
                         WHERE $1 IS NULL OR q.id = $1
                         FOR UPDATE SKIP LOCKED)
        RETURNING p.*
    )
    INSERT INTO doormsg (doorid, membershipid, memberid, date, message, alerts,
                         state, message2, colour, colour2, soundid, image)
    SELECT pk.door, pk.membershipid, pk.memberid, pk.time,
           CASE WHEN mb.id IS NOT NULL
                THEN btrim(mb.firstname || ' ' || mb.lastname)
                WHEN coalesce(pk.serial, '') <> '' THEN 'Card ' || left(pk.serial, 40)
                ELSE 'Unknown card'
           END,
           pk.alerts,
           CASE WHEN pk.granted THEN 1 ELSE 0 END,
           CASE WHEN pk.granted
                THEN coalesce(d.name, 'Door ' || coalesce(pk.door::text, '?'))
                ELSE pk.reason
           END,
           CASE WHEN pk.granted THEN '00FF00' ELSE 'FF0000' END,
           CASE WHEN pk.granted THEN 'FFFFFF' ELSE 'FFFF00' END,
           CASE WHEN pk.granted THEN '1' ELSE '2' END,
           NULL
      FROM picked pk
      LEFT JOIN member mb ON mb.id = pk.memberid
      LEFT JOIN door d ON d.id = pk.door
     ORDER BY pk.id;

    GET DIAGNOSTICS n = ROW_COUNT;
    RETURN n;
END
$$;

-- A swipe that a door decided without the database (from its card cache),
-- named by the door controller's sql_offlinelog setting and called as
-- SELECT swipe_offlinelog($1::integer, $2::text, $3::timestamptz, $4::boolean)
-- with the door id, the card identifier, the swipe's own time and whether the
-- door opened, once the door has a connection again, oldest first.
--
-- Records the swipe in entryexit once: at its own time, noted as decided
-- offline, with the card's member and the membership that was best on the
-- swipe's day (nothing for an unknown card). No door message: a popup for a
-- member who came in while the database was away would only mislead the
-- desk. A repeat of the same door, card and time records nothing: the first
-- call returns true, a repeat false. Two calls at once are safe: the second
-- waits on the first one's key in swipe_offline and, once that commits, is a
-- repeat (or records the swipe when the first one rolled back).
--
-- Anything that keeps the swipe from being recorded raises, so that the door
-- keeps the entry and sends it again. The card identifier is only ever a
-- value, cut to 500 characters as swipe_validate does; only the time must be
-- given.
CREATE OR REPLACE FUNCTION swipe_offlinelog(door integer, serial text, at timestamptz, opened boolean)
RETURNS boolean
LANGUAGE plpgsql VOLATILE AS $$
#variable_conflict use_column
DECLARE
    p_door     integer     := $1;
    p_serial   text        := left($2, 500);
    p_at       timestamptz := $3;
    p_opened   boolean     := $4;
    v_eeid     integer;
    v_cardid   integer;
    v_msid     integer;
    v_memberid integer;
BEGIN
    IF p_at IS NULL THEN
        RAISE EXCEPTION 'swipe_offlinelog: the swipe has no time'
            USING ERRCODE = 'null_value_not_allowed';
    END IF;

    -- The key first: a repeat stops here, and a concurrent first call holds
    -- it until it commits.
    v_eeid := nextval(pg_get_serial_sequence('entryexit', 'id'));
    INSERT INTO swipe_offline (door, serial, at, entryexitid)
    VALUES (p_door, p_serial, p_at, v_eeid)
    ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
        RETURN false;
    END IF;

    IF p_serial IS NOT NULL THEN
        SELECT c.id INTO v_cardid FROM idcard c WHERE c.serial = p_serial;
    END IF;
    IF v_cardid IS NOT NULL THEN
        SELECT b.membershipid, b.memberid INTO v_msid, v_memberid
          FROM swipe_best_membership(v_cardid, p_at::date) b;
    END IF;

    -- entryexit keeps local time, as swipe_validate writes it.
    INSERT INTO entryexit (id, time, door, notes, access, memberid, membershipid, cardserial, islocal)
    VALUES (v_eeid, p_at::timestamp, p_door,
            CASE WHEN p_opened THEN 'decided offline: opened'
                 WHEN NOT p_opened THEN 'decided offline: not opened'
                 ELSE 'decided offline' END,
            p_opened, v_memberid, v_msid, p_serial, NULL);
    RETURN true;
END
$$;

-- The periodic maintenance call ("SELECT nightrun();", every few minutes from
-- each door controller). Cheap and safe to run often and concurrently.
-- Marks lapsed memberships 'expired' and drops pending swipes that no door
-- asked to log within ten minutes (a door that timed out and hung up): their
-- entry log rows exist, and a popup that late would only mislead the desk.
-- Returns the number of memberships it marked expired.
CREATE OR REPLACE FUNCTION nightrun()
RETURNS integer
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    n integer;
BEGIN
    UPDATE membership
       SET status = 'expired'
     WHERE status = 'active' AND enddate < current_date;
    GET DIAGNOSTICS n = ROW_COUNT;

    DELETE FROM swipe_pending
     WHERE time < localtimestamp - interval '10 minutes';

    RETURN n;
END
$$;

-- Opens a door from the front desk: a notification on the door's channel with
-- an unchanged mode makes its controller open the relay and show "ENTER".
CREATE OR REPLACE FUNCTION opendoor(door integer)
RETURNS void
LANGUAGE sql VOLATILE AS $$
    SELECT pg_notify('opendoor' || $1, '');
$$;

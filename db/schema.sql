-- Velmora reference schema: the tables, sequences and notify triggers that the
-- door controller, the popup notifier and the launcher rely on.
--
-- Safe to run again on a loaded database: every object is created only when
-- it is missing, and trigger functions are replaced.

SET client_min_messages = warning;

-- Doors. status is the door mode: 0 locked, 1 active (cards decide), 2 unlocked.
CREATE TABLE IF NOT EXISTS door (
    id      integer PRIMARY KEY,
    name    text    NOT NULL,
    status  integer NOT NULL DEFAULT 1 CHECK (status IN (0, 1, 2))
);

-- Members. image holds a picture value: "1|" followed by base64 JPEG data,
-- "0|" followed by a base64 GdkPixdata stream, or a file name; NULL for none.
CREATE TABLE IF NOT EXISTS member (
    id         serial PRIMARY KEY,
    firstname  text NOT NULL DEFAULT '',
    lastname   text NOT NULL DEFAULT '',
    image      text,
    created    timestamp NOT NULL DEFAULT localtimestamp
);

-- Cards. serial is the card identifier exactly as the door controller forms it
-- (W26-0008065495, ASC-0305419896, Mxd7117b, Mv..., ...).
CREATE TABLE IF NOT EXISTS idcard (
    id       serial PRIMARY KEY,
    serial   text NOT NULL UNIQUE,
    issued   timestamp NOT NULL DEFAULT localtimestamp
);

-- Memberships tie a member to a card for a period. A membership lets its card
-- in while status is 'active' and today lies within startdate..enddate
-- (enddate NULL: open ended). nightrun() turns lapsed ones to 'expired'.
CREATE TABLE IF NOT EXISTS membership (
    id         serial PRIMARY KEY,
    memberid   integer NOT NULL REFERENCES member (id),
    cardno     integer REFERENCES idcard (id),
    plan       text NOT NULL DEFAULT '',
    startdate  date NOT NULL DEFAULT current_date,
    enddate    date,
    status     text NOT NULL DEFAULT 'active'
               CHECK (status IN ('active', 'suspended', 'expired'))
);
CREATE INDEX IF NOT EXISTS membership_cardno ON membership (cardno);

-- The entry log. The column order is part of the contract: the door controller
-- reads "SELECT * FROM entryexit ORDER BY time DESC limit 1" by position,
-- column 1 being time and column 4 access, and writes the two values back as
-- text. So: 0 id, 1 time, 2 door, 3 notes, 4 access, then the rest.
-- No foreign keys: a log row must never be refused (a remote decision may name
-- a door or card that this database does not know).
CREATE TABLE IF NOT EXISTS entryexit (
    id            serial PRIMARY KEY,
    time          timestamp NOT NULL DEFAULT localtimestamp,
    door          integer,
    notes         text,
    access        boolean,
    memberid      integer,
    membershipid  integer,
    cardserial    text,
    islocal       boolean
);
CREATE INDEX IF NOT EXISTS entryexit_time ON entryexit (time);

-- Door messages for the front-desk popups. Ids only grow; the popup notifier
-- fetches the rows above the last id it has seen, joined with door and member.
-- colour and colour2 are six hexadecimal digits (RRGGBB); alerts are letters
-- with an icon each; soundid's first character picks the sound.
CREATE TABLE IF NOT EXISTS doormsg (
    id            serial PRIMARY KEY,
    doorid        integer,
    membershipid  integer,
    memberid      integer,
    date          timestamp NOT NULL DEFAULT localtimestamp,
    message       text,
    alerts        text,
    state         integer,
    message2      text,
    colour        text,
    colour2       text,
    soundid       text,
    image         text
);

-- Swipes decided by swipe_validate() and not yet announced by
-- swipe_processlog(). The entry log row exists already (entryexitid); what
-- remains is the door message, which is the slower part and runs while the
-- door plays its answer.
CREATE TABLE IF NOT EXISTS swipe_pending (
    id            serial PRIMARY KEY,
    time          timestamp NOT NULL,
    door          integer,
    serial        text,
    granted       boolean NOT NULL,
    reason        text NOT NULL,
    alerts        text NOT NULL DEFAULT '',
    memberid      integer,
    membershipid  integer,
    entryexitid   integer,
    backend_pid   integer NOT NULL DEFAULT pg_backend_pid()
);

-- Swipes that a door decided without the database (from its card cache) and
-- sent later through swipe_offlinelog(), one row each, keyed by what the door
-- journals: its id, the card identifier and the swipe's own time. The key is
-- what makes a repeat harmless (a door that sent an entry and lost the answer
-- sends it again); entryexitid is the entry log row it made. NULLs are equal
-- here, so a repeat with a NULL door or card is still a repeat.
CREATE TABLE IF NOT EXISTS swipe_offline (
    door          integer,
    serial        text,
    at            timestamptz NOT NULL,
    entryexitid   integer,
    received      timestamptz NOT NULL DEFAULT now(),
    UNIQUE NULLS NOT DISTINCT (door, serial, at)
);

-- Programs that each workstation's launcher starts and supervises. Rows with
-- machineid NULL are the templates copied for a new station. machineid is
-- text: the launcher compares it with quoted text, but also inserts the
-- station number unquoted (an integer, which text accepts on assignment) and
-- reads it with to_number().
CREATE TABLE IF NOT EXISTS managedprogram (
    id                serial PRIMARY KEY,
    name              text NOT NULL DEFAULT '',
    executable        text NOT NULL DEFAULT '',
    arguments         text NOT NULL DEFAULT '',
    runonstart        boolean NOT NULL DEFAULT true,
    restartonfailure  boolean NOT NULL DEFAULT true,
    path              text NOT NULL DEFAULT '',
    machineid         text
);
CREATE INDEX IF NOT EXISTS managedprogram_machineid ON managedprogram (machineid);

-- Site settings: one row.
CREATE TABLE IF NOT EXISTS config (
    id             integer PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    schemaversion  integer NOT NULL,
    te_username    text,
    te_password    text
);

-- Receipt and cash-drawer queue of the point of sale. stationid and device are
-- integers: the launcher writes them into its query unquoted.
-- device 1 = receipt printer (command holds the receipt), 2 = cash drawer.
CREATE TABLE IF NOT EXISTS poscommands (
    id         serial PRIMARY KEY,
    stationid  integer NOT NULL,
    device     integer NOT NULL,
    command    text,
    created    timestamp NOT NULL DEFAULT localtimestamp
);
CREATE INDEX IF NOT EXISTS poscommands_stationid ON poscommands (stationid);

-- Notifications -------------------------------------------------------------

-- A change of a door's mode is announced on "opendoor" || id, the channel that
-- door's controller listens on; the controller sees the mode changed and only
-- switches its prompt and the relay's resting state.
CREATE OR REPLACE FUNCTION door_status_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('opendoor' || NEW.id, '');
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER door_status_notify
    AFTER UPDATE OF status ON door
    FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status)
    EXECUTE FUNCTION door_status_notify();

-- New door messages are announced on "doormsg". NOTIFY is delivered at commit,
-- so the popups only ever see committed rows, and identical notifications of
-- one transaction are folded into one: a batch of rows wakes each popup once.
-- Row level on purpose: a statement that inserts nothing raises nothing.
CREATE OR REPLACE FUNCTION doormsg_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('doormsg', '');
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER doormsg_notify
    AFTER INSERT ON doormsg
    FOR EACH ROW EXECUTE FUNCTION doormsg_notify();

-- New receipts and drawer openings are announced on "poscommands"; the launcher
-- of the station with the printer then prints its whole queue.
CREATE OR REPLACE FUNCTION poscommands_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('poscommands', '');
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER poscommands_notify
    AFTER INSERT ON poscommands
    FOR EACH ROW EXECUTE FUNCTION poscommands_notify();

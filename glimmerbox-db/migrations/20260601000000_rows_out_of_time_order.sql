-- Frames and transcriptions written out of time order, each with its time.
--
-- Rows are written in time order nearly always, so ids follow time. A search proves that for the
-- time window of its page before it takes the page from an id range; these tables make that
-- proof a look-up instead of a read of every time-index entry of the window. Invariant: a row of
-- the table that is not listed here has a time no lower than that of any row with a lower id
-- (the rows not listed are in time order among themselves), and its time is stored as text.
--
-- A row is listed when it is written with an id below the highest, with a time below the
-- highest, or with a time that is not text, and whenever its id or time changes. A listing
-- whose row is deleted goes with it; a listing left over (e.g. from a row rewritten in order
-- later) only makes the search take its longer proof.
CREATE TABLE IF NOT EXISTS frames_out_of_time_order (
    id INTEGER PRIMARY KEY,
    timestamp TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_frames_out_of_time_order_timestamp ON frames_out_of_time_order(timestamp);

CREATE TABLE IF NOT EXISTS audio_transcriptions_out_of_time_order (
    id INTEGER PRIMARY KEY,
    timestamp TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_out_of_time_order_timestamp
    ON audio_transcriptions_out_of_time_order(timestamp);

-- The rows already stored: each whose time is below the highest time of the rows before it.
INSERT OR REPLACE INTO frames_out_of_time_order (id, timestamp)
SELECT id, timestamp FROM (
    SELECT id, timestamp,
           MAX(timestamp) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before
    FROM frames)
WHERE typeof(timestamp) != 'text' OR timestamp < before;

INSERT OR REPLACE INTO audio_transcriptions_out_of_time_order (id, timestamp)
SELECT id, timestamp FROM (
    SELECT id, timestamp,
           MAX(timestamp) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before
    FROM audio_transcriptions)
WHERE typeof(timestamp) != 'text' OR timestamp < before;

-- MAX(id) and MAX(timestamp) each read one entry of their index; both include the new row.
CREATE TRIGGER IF NOT EXISTS frames_time_order_ai AFTER INSERT ON frames
WHEN typeof(NEW.timestamp) != 'text'
  OR NEW.id < (SELECT MAX(id) FROM frames)
  OR NEW.timestamp < (SELECT MAX(timestamp) FROM frames)
BEGIN
    INSERT OR REPLACE INTO frames_out_of_time_order (id, timestamp) VALUES (NEW.id, NEW.timestamp);
END;

CREATE TRIGGER IF NOT EXISTS frames_time_order_au AFTER UPDATE OF id, timestamp ON frames
BEGIN
    DELETE FROM frames_out_of_time_order WHERE id = OLD.id;
    INSERT OR REPLACE INTO frames_out_of_time_order (id, timestamp) VALUES (NEW.id, NEW.timestamp);
END;

CREATE TRIGGER IF NOT EXISTS frames_time_order_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_out_of_time_order WHERE id = OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS audio_transcriptions_time_order_ai AFTER INSERT ON audio_transcriptions
WHEN typeof(NEW.timestamp) != 'text'
  OR NEW.id < (SELECT MAX(id) FROM audio_transcriptions)
  OR NEW.timestamp < (SELECT MAX(timestamp) FROM audio_transcriptions)
BEGIN
    INSERT OR REPLACE INTO audio_transcriptions_out_of_time_order (id, timestamp) VALUES (NEW.id, NEW.timestamp);
END;

CREATE TRIGGER IF NOT EXISTS audio_transcriptions_time_order_au
AFTER UPDATE OF id, timestamp ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_out_of_time_order WHERE id = OLD.id;
    INSERT OR REPLACE INTO audio_transcriptions_out_of_time_order (id, timestamp) VALUES (NEW.id, NEW.timestamp);
END;

CREATE TRIGGER IF NOT EXISTS audio_transcriptions_time_order_ad AFTER DELETE ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_out_of_time_order WHERE id = OLD.id;
END;

-- Frames of event-driven capture are JPEG snapshots first and join a video chunk only later,
-- so video_chunk_id becomes nullable. SQLite cannot change a column's constraints in place:
-- the table is rebuilt as frames_new and renamed, which keeps every reference to "frames"
-- (vision_tags) pointing at the new table.
DROP TRIGGER IF EXISTS frames_ai;
DROP TRIGGER IF EXISTS frames_au;
DROP TRIGGER IF EXISTS frames_ad;
DROP TABLE IF EXISTS frames_fts;

CREATE TABLE frames_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    video_chunk_id INTEGER DEFAULT NULL REFERENCES video_chunks(id),
    offset_index INTEGER NOT NULL DEFAULT 0,
    timestamp TIMESTAMP NOT NULL,
    name TEXT,
    app_name TEXT DEFAULT NULL,
    window_name TEXT DEFAULT NULL,
    focused BOOLEAN DEFAULT NULL,
    browser_url TEXT DEFAULT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME,
    snapshot_path TEXT DEFAULT NULL,
    accessibility_text TEXT DEFAULT NULL,
    accessibility_tree_json TEXT DEFAULT NULL,
    content_hash INTEGER DEFAULT NULL,
    simhash INTEGER DEFAULT NULL,
    capture_trigger TEXT DEFAULT NULL,
    text_source TEXT DEFAULT NULL
);

INSERT INTO frames_new (
    id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, focused,
    browser_url, device_name, sync_id, machine_id, synced_at
)
SELECT id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, focused,
       browser_url, device_name, sync_id, machine_id, synced_at
FROM frames
ORDER BY id;

-- Keep the AUTOINCREMENT high-water mark: ids of deleted frames are never handed out again.
DELETE FROM sqlite_sequence WHERE name = 'frames_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'frames_new', seq FROM sqlite_sequence WHERE name = 'frames';

-- With foreign keys on, dropping the old table deletes its rows first and the ON DELETE
-- CASCADE of vision_tags would take the frames' tags with it: they are put back after.
CREATE TEMP TABLE vision_tags_carry AS SELECT vision_id, tag_id FROM vision_tags;

DROP TABLE frames;
ALTER TABLE frames_new RENAME TO frames;

INSERT OR IGNORE INTO vision_tags (vision_id, tag_id) SELECT vision_id, tag_id FROM temp.vision_tags_carry;
DROP TABLE temp.vision_tags_carry;

CREATE INDEX idx_frames_timestamp ON frames(timestamp);
CREATE INDEX idx_frames_video_chunk_id ON frames(video_chunk_id);
CREATE INDEX idx_frames_timestamp_device ON frames(timestamp, device_name);
CREATE INDEX idx_frames_snapshot_path ON frames(snapshot_path) WHERE snapshot_path IS NOT NULL;

CREATE VIRTUAL TABLE frames_fts USING fts5(
    name,
    browser_url,
    app_name,
    window_name,
    accessibility_text,
    id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, accessibility_text, id)
SELECT id, COALESCE(name, ''), COALESCE(browser_url, ''), COALESCE(app_name, ''),
       COALESCE(window_name, ''), COALESCE(accessibility_text, ''), id
FROM frames;

CREATE TRIGGER frames_ai AFTER INSERT ON frames
BEGIN
    INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, accessibility_text, id)
    VALUES (NEW.id, COALESCE(NEW.name, ''), COALESCE(NEW.browser_url, ''), COALESCE(NEW.app_name, ''),
            COALESCE(NEW.window_name, ''), COALESCE(NEW.accessibility_text, ''), NEW.id);
END;

CREATE TRIGGER frames_au AFTER UPDATE OF name, browser_url, app_name, window_name, accessibility_text ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
    INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, accessibility_text, id)
    VALUES (NEW.id, COALESCE(NEW.name, ''), COALESCE(NEW.browser_url, ''), COALESCE(NEW.app_name, ''),
            COALESCE(NEW.window_name, ''), COALESCE(NEW.accessibility_text, ''), NEW.id);
END;

CREATE TRIGGER frames_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
END;

UPDATE fts_index_progress SET last_id = 0, updated_at = CURRENT_TIMESTAMP WHERE table_name = 'frames';

-- New rows are indexed in the background from here on: the insert triggers go, and each
-- full-text table remembers the highest source id already indexed.
DROP TRIGGER IF EXISTS frames_ai;
DROP TRIGGER IF EXISTS ocr_text_ai;
DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TRIGGER IF EXISTS ui_monitoring_ai;
DROP TRIGGER IF EXISTS accessibility_ai;
DROP TRIGGER IF EXISTS ui_events_ai;

CREATE TABLE fts_index_progress (
    table_name TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO fts_index_progress (table_name, last_id)
SELECT 'frames', COALESCE(MAX(id), 0) FROM frames;
INSERT INTO fts_index_progress (table_name, last_id)
SELECT 'ocr_text', COALESCE(MAX(rowid), 0) FROM ocr_text;
INSERT INTO fts_index_progress (table_name, last_id)
SELECT 'audio_transcriptions', COALESCE(MAX(id), 0) FROM audio_transcriptions;
INSERT INTO fts_index_progress (table_name, last_id)
SELECT 'ui_monitoring', COALESCE(MAX(id), 0) FROM ui_monitoring;
INSERT INTO fts_index_progress (table_name, last_id)
SELECT 'ui_events', COALESCE(MAX(id), 0) FROM ui_events;

-- Back to indexing in the writing transaction. Rows written while indexing was deferred may
-- not all have reached their index, so each index is rebuilt from its table before the
-- progress table goes.
DROP TRIGGER IF EXISTS ocr_text_ai;
CREATE TRIGGER ocr_text_ai AFTER INSERT ON ocr_text
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO ocr_text_fts (rowid, text, app_name, window_name, frame_id)
    VALUES (NEW.rowid, NEW.text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''), NEW.frame_id);
END;
DELETE FROM ocr_text_fts;
INSERT INTO ocr_text_fts (rowid, text, app_name, window_name, frame_id)
SELECT rowid, text, COALESCE(app_name, ''), COALESCE(window_name, ''), frame_id
FROM ocr_text
WHERE text IS NOT NULL AND text != '';

DROP TRIGGER IF EXISTS audio_transcriptions_ai;
CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id, start_time, end_time)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id,
            NEW.start_time, NEW.end_time);
END;
DELETE FROM audio_transcriptions_fts;
INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id, start_time, end_time)
SELECT id, transcription, device, audio_chunk_id, speaker_id, start_time, end_time
FROM audio_transcriptions
WHERE transcription != '';

DROP TRIGGER IF EXISTS accessibility_ai;
CREATE TRIGGER accessibility_ai AFTER INSERT ON accessibility
BEGIN
    INSERT INTO accessibility_fts (rowid, text_content, app_name, window_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_name);
END;
INSERT INTO accessibility_fts (accessibility_fts) VALUES ('rebuild');

DROP TRIGGER IF EXISTS ui_events_ai;
CREATE TRIGGER ui_events_ai AFTER INSERT ON ui_events
BEGIN
    INSERT OR IGNORE INTO ui_events_fts (rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;
INSERT INTO ui_events_fts (ui_events_fts) VALUES ('rebuild');

DROP TABLE IF EXISTS fts_index_progress;

-- The chunk index is no longer kept in step.
DROP TRIGGER IF EXISTS chunked_text_index_ai;
DROP TRIGGER IF EXISTS chunked_text_index_au;
DROP TRIGGER IF EXISTS chunked_text_index_ad;

-- Each full-text row is keyed by the rowid of its source row, so that later updates and
-- deletes reach it directly.
DROP TRIGGER IF EXISTS ocr_text_ai;
DROP TABLE IF EXISTS ocr_text_fts;
CREATE VIRTUAL TABLE ocr_text_fts USING fts5(
    text,
    app_name,
    window_name,
    frame_id UNINDEXED,
    tokenize='unicode61'
);
INSERT INTO ocr_text_fts (rowid, text, app_name, window_name, frame_id)
SELECT rowid, text, COALESCE(app_name, ''), COALESCE(window_name, ''), frame_id
FROM ocr_text
WHERE text IS NOT NULL AND text != '';
CREATE TRIGGER ocr_text_ai AFTER INSERT ON ocr_text
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO ocr_text_fts (rowid, text, app_name, window_name, frame_id)
    VALUES (NEW.rowid, NEW.text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''), NEW.frame_id);
END;

DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TABLE IF EXISTS audio_transcriptions_fts;
CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    tokenize='unicode61'
);
INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id)
SELECT id, transcription, COALESCE(device, ''), audio_chunk_id
FROM audio_transcriptions
WHERE transcription IS NOT NULL AND transcription != '';
CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id);
END;

DROP TRIGGER IF EXISTS ui_monitoring_ai;
DROP TABLE IF EXISTS ui_monitoring_fts;
CREATE VIRTUAL TABLE ui_monitoring_fts USING fts5(
    text_output,
    app_name,
    window_name,
    tokenize='unicode61'
);
INSERT INTO ui_monitoring_fts (rowid, text_output, app_name, window_name)
SELECT id, text_output, app_name, window_name
FROM ui_monitoring
WHERE text_output IS NOT NULL AND text_output != '';
CREATE TRIGGER ui_monitoring_ai AFTER INSERT ON ui_monitoring
WHEN NEW.text_output IS NOT NULL AND NEW.text_output != ''
BEGIN
    INSERT INTO ui_monitoring_fts (rowid, text_output, app_name, window_name)
    VALUES (NEW.id, NEW.text_output, NEW.app_name, NEW.window_name);
END;

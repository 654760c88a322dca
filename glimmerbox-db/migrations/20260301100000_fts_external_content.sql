-- The OCR and transcript indexes read their text from the source tables instead of keeping
-- copies. Every source row is indexed, so the 'delete' commands always match.
DROP TRIGGER IF EXISTS ocr_text_ai;
DROP TRIGGER IF EXISTS ocr_text_update;
DROP TRIGGER IF EXISTS ocr_text_delete;
DROP TABLE IF EXISTS ocr_text_fts;

CREATE VIRTUAL TABLE ocr_text_fts USING fts5(
    text,
    app_name,
    window_name,
    content='ocr_text',
    tokenize='unicode61'
);
INSERT INTO ocr_text_fts (ocr_text_fts) VALUES ('rebuild');

CREATE TRIGGER ocr_text_ai AFTER INSERT ON ocr_text
BEGIN
    INSERT INTO ocr_text_fts (rowid, text, app_name, window_name)
    VALUES (NEW.rowid, NEW.text, NEW.app_name, NEW.window_name);
END;

CREATE TRIGGER ocr_text_update AFTER UPDATE ON ocr_text
BEGIN
    INSERT INTO ocr_text_fts (ocr_text_fts, rowid, text, app_name, window_name)
    VALUES ('delete', OLD.rowid, OLD.text, OLD.app_name, OLD.window_name);
    INSERT INTO ocr_text_fts (rowid, text, app_name, window_name)
    VALUES (NEW.rowid, NEW.text, NEW.app_name, NEW.window_name);
END;

CREATE TRIGGER ocr_text_delete AFTER DELETE ON ocr_text
BEGIN
    INSERT INTO ocr_text_fts (ocr_text_fts, rowid, text, app_name, window_name)
    VALUES ('delete', OLD.rowid, OLD.text, OLD.app_name, OLD.window_name);
END;

DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TRIGGER IF EXISTS audio_transcriptions_update;
DROP TRIGGER IF EXISTS audio_transcriptions_delete;
DROP TABLE IF EXISTS audio_transcriptions_fts;

CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    content='audio_transcriptions',
    content_rowid='id',
    tokenize='unicode61'
);
INSERT INTO audio_transcriptions_fts (audio_transcriptions_fts) VALUES ('rebuild');

CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id)
    VALUES (NEW.id, NEW.transcription, NEW.device, NEW.audio_chunk_id);
END;

CREATE TRIGGER audio_transcriptions_au AFTER UPDATE ON audio_transcriptions
BEGIN
    INSERT INTO audio_transcriptions_fts (audio_transcriptions_fts, rowid, transcription, device, audio_chunk_id)
    VALUES ('delete', OLD.id, OLD.transcription, OLD.device, OLD.audio_chunk_id);
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id)
    VALUES (NEW.id, NEW.transcription, NEW.device, NEW.audio_chunk_id);
END;

CREATE TRIGGER audio_transcriptions_ad AFTER DELETE ON audio_transcriptions
BEGIN
    INSERT INTO audio_transcriptions_fts (audio_transcriptions_fts, rowid, transcription, device, audio_chunk_id)
    VALUES ('delete', OLD.id, OLD.transcription, OLD.device, OLD.audio_chunk_id);
END;

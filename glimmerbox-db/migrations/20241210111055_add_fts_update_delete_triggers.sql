-- An update re-indexes only when an indexed value changed; a row whose text became empty
-- leaves the index.
CREATE TRIGGER ocr_text_update AFTER UPDATE OF text, app_name, window_name, frame_id ON ocr_text
BEGIN
    DELETE FROM ocr_text_fts WHERE rowid = OLD.rowid;
    INSERT INTO ocr_text_fts (rowid, text, app_name, window_name, frame_id)
    SELECT NEW.rowid, NEW.text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''), NEW.frame_id
    WHERE NEW.text IS NOT NULL AND NEW.text != '';
END;

CREATE TRIGGER ocr_text_delete AFTER DELETE ON ocr_text
BEGIN
    DELETE FROM ocr_text_fts WHERE rowid = OLD.rowid;
END;

CREATE TRIGGER audio_transcriptions_update
AFTER UPDATE OF transcription, device, audio_chunk_id, speaker_id ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id)
    SELECT NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id
    WHERE NEW.transcription IS NOT NULL AND NEW.transcription != '';
END;

CREATE TRIGGER audio_transcriptions_delete AFTER DELETE ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
END;

CREATE TRIGGER ui_monitoring_update AFTER UPDATE OF text_output, app_name, window_name ON ui_monitoring
BEGIN
    DELETE FROM ui_monitoring_fts WHERE rowid = OLD.id;
    INSERT INTO ui_monitoring_fts (rowid, text_output, app_name, window_name)
    SELECT NEW.id, NEW.text_output, NEW.app_name, NEW.window_name
    WHERE NEW.text_output IS NOT NULL AND NEW.text_output != '';
END;

CREATE TRIGGER ui_monitoring_delete AFTER DELETE ON ui_monitoring
BEGIN
    DELETE FROM ui_monitoring_fts WHERE rowid = OLD.id;
END;

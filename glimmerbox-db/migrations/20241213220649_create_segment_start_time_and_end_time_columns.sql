ALTER TABLE audio_transcriptions ADD COLUMN start_time REAL;
ALTER TABLE audio_transcriptions ADD COLUMN end_time REAL;

DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TRIGGER IF EXISTS audio_transcriptions_update;
DROP TRIGGER IF EXISTS audio_transcriptions_delete;
DROP TABLE IF EXISTS audio_transcriptions_fts;

CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    speaker_id UNINDEXED,
    start_time UNINDEXED,
    end_time UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id, start_time, end_time)
SELECT id, transcription, device, audio_chunk_id, speaker_id, start_time, end_time
FROM audio_transcriptions
WHERE transcription != '';

CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id, start_time, end_time)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id,
            NEW.start_time, NEW.end_time);
END;

CREATE TRIGGER audio_transcriptions_update
AFTER UPDATE OF transcription, device, audio_chunk_id, speaker_id, start_time, end_time ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id, start_time, end_time)
    SELECT NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id,
           NEW.start_time, NEW.end_time
    WHERE NEW.transcription IS NOT NULL AND NEW.transcription != '';
END;

CREATE TRIGGER audio_transcriptions_delete AFTER DELETE ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
END;

-- Rebuilt with the defaults every writer relies on. Rows are copied in id order without
-- their ids, so ids are renumbered; the full-text table is rebuilt to match.
DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TRIGGER IF EXISTS audio_transcriptions_update;
DROP TRIGGER IF EXISTS audio_transcriptions_delete;
DROP TABLE IF EXISTS audio_transcriptions_fts;

CREATE TABLE audio_transcriptions_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audio_chunk_id INTEGER NOT NULL,
    offset_index INTEGER NOT NULL,
    timestamp TIMESTAMP NOT NULL,
    transcription TEXT NOT NULL,
    device TEXT NOT NULL DEFAULT '',
    is_input_device BOOLEAN NOT NULL DEFAULT TRUE,
    speaker_id INTEGER,
    transcription_engine TEXT NOT NULL DEFAULT 'Whisper',
    FOREIGN KEY (audio_chunk_id) REFERENCES audio_chunks(id)
);

INSERT INTO audio_transcriptions_new (
    audio_chunk_id, offset_index, timestamp, transcription,
    device, is_input_device, speaker_id, transcription_engine
)
SELECT audio_chunk_id, offset_index, timestamp, transcription,
       COALESCE(device, ''), COALESCE(is_input_device, TRUE), speaker_id,
       COALESCE(transcription_engine, 'Whisper')
FROM audio_transcriptions
ORDER BY id;

DROP TABLE audio_transcriptions;
ALTER TABLE audio_transcriptions_new RENAME TO audio_transcriptions;

CREATE INDEX idx_audio_transcriptions_audio_chunk_id ON audio_transcriptions(audio_chunk_id);
CREATE INDEX idx_audio_transcriptions_transcription ON audio_transcriptions(transcription);
CREATE INDEX idx_audio_transcriptions_timestamp ON audio_transcriptions(timestamp);
CREATE INDEX idx_audio_transcriptions_audio_chunk_id_timestamp ON audio_transcriptions(audio_chunk_id, timestamp);

CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    speaker_id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id)
SELECT id, transcription, device, audio_chunk_id, speaker_id
FROM audio_transcriptions
WHERE transcription != '';

CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id);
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

-- Rebuilt to place speaker_id beside the device columns. Ids are kept, and so is the
-- AUTOINCREMENT high-water mark, so that ids of deleted transcriptions are never reused.
CREATE TABLE audio_transcriptions_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    audio_chunk_id INTEGER NOT NULL,
    offset_index INTEGER NOT NULL,
    timestamp TIMESTAMP NOT NULL,
    transcription TEXT NOT NULL,
    device TEXT,
    is_input_device BOOLEAN,
    speaker_id INTEGER,
    transcription_engine TEXT,
    FOREIGN KEY (audio_chunk_id) REFERENCES audio_chunks(id)
);

INSERT INTO audio_transcriptions_new (
    id, audio_chunk_id, offset_index, timestamp, transcription,
    device, is_input_device, speaker_id, transcription_engine
)
SELECT id, audio_chunk_id, offset_index, timestamp, transcription,
       device, is_input_device, NULL, transcription_engine
FROM audio_transcriptions
ORDER BY id;

DELETE FROM sqlite_sequence WHERE name = 'audio_transcriptions_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'audio_transcriptions_new', seq FROM sqlite_sequence WHERE name = 'audio_transcriptions';

DROP TABLE audio_transcriptions;
ALTER TABLE audio_transcriptions_new RENAME TO audio_transcriptions;

CREATE INDEX idx_audio_transcriptions_audio_chunk_id ON audio_transcriptions(audio_chunk_id);
CREATE INDEX idx_audio_transcriptions_transcription ON audio_transcriptions(transcription);
CREATE INDEX idx_audio_transcriptions_timestamp ON audio_transcriptions(timestamp);
CREATE INDEX idx_audio_transcriptions_audio_chunk_id_timestamp ON audio_transcriptions(audio_chunk_id, timestamp);
CREATE INDEX idx_audio_transcriptions_device ON audio_transcriptions(device);

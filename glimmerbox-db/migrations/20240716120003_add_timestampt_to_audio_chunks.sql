ALTER TABLE audio_chunks ADD COLUMN timestamp TIMESTAMP;
CREATE INDEX idx_audio_chunks_timestamp ON audio_chunks(timestamp);

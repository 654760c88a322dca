-- The search's audio candidates are the newest matching transcriptions: their time and chunk
-- are read for every match of a word. From this narrow index, keyed by the id the full-text
-- index gives, that read touches a few small pages instead of each match's whole table row.
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_id_timestamp_chunk
    ON audio_transcriptions(id, timestamp, audio_chunk_id);

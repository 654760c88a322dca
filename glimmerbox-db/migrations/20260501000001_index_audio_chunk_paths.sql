-- Every stored segment, silent ones included, looks its chunk up by file path (to reuse its row,
-- or to mark it settled): two devices do so every half minute. Without an index each lookup
-- read the whole audio_chunks table, so the engine at rest with audio on cost more as the
-- recording grew.
CREATE INDEX IF NOT EXISTS idx_audio_chunks_file_path ON audio_chunks(file_path);

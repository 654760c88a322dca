DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TABLE IF EXISTS audio_transcriptions_fts;

CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    speaker_id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id)
SELECT id, transcription, COALESCE(device, ''), audio_chunk_id, speaker_id
FROM audio_transcriptions
WHERE transcription IS NOT NULL AND transcription != '';

CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != ''
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, transcription, device, audio_chunk_id, speaker_id)
    VALUES (NEW.id, NEW.transcription, COALESCE(NEW.device, ''), NEW.audio_chunk_id, NEW.speaker_id);
END;

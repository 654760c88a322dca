-- Keep the oldest of each (chunk, text) pair. The delete trigger drops exactly the
-- full-text rows of the removed transcriptions.
DELETE FROM audio_transcriptions
WHERE id NOT IN (
    SELECT MIN(id) FROM audio_transcriptions GROUP BY audio_chunk_id, transcription
);

CREATE UNIQUE INDEX idx_audio_transcription_chunk_text ON audio_transcriptions(audio_chunk_id, transcription);

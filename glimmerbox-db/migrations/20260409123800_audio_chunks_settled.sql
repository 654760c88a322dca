-- Chunks that were heard and found to hold nothing to transcribe (voice activity rejected
-- them, or the engine answered empty text). They keep their audio and stay without a
-- transcription; the mark only tells reconciliation not to send them again. Kept apart from
-- audio_chunks so that nothing reading that table sees a change.
CREATE TABLE IF NOT EXISTS audio_chunks_settled (
    audio_chunk_id INTEGER PRIMARY KEY,
    reason TEXT NOT NULL,
    settled_at TEXT NOT NULL
);

-- A deleted chunk takes its mark along, so a later chunk given the same id starts unmarked.
CREATE TRIGGER IF NOT EXISTS audio_chunks_settled_on_delete AFTER DELETE ON audio_chunks
BEGIN
    DELETE FROM audio_chunks_settled WHERE audio_chunk_id = OLD.id;
END;

-- Rows imported from the user's other devices are found again by their sync id, once per
-- record of every chunk the download brings; without an index each look-up reads the whole
-- table. Only imported rows carry a sync id, so the partial indexes stay as small as that set.
CREATE INDEX IF NOT EXISTS idx_frames_imported_sync_id ON frames(sync_id) WHERE sync_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_ocr_text_imported_sync_id ON ocr_text(sync_id) WHERE sync_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_imported_sync_id ON audio_transcriptions(sync_id)
  WHERE sync_id IS NOT NULL;

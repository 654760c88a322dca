ALTER TABLE frames ADD COLUMN sync_id TEXT;
ALTER TABLE frames ADD COLUMN machine_id TEXT;
ALTER TABLE frames ADD COLUMN synced_at DATETIME;

ALTER TABLE audio_chunks ADD COLUMN sync_id TEXT;
ALTER TABLE audio_chunks ADD COLUMN machine_id TEXT;
ALTER TABLE audio_chunks ADD COLUMN synced_at DATETIME;

ALTER TABLE video_chunks ADD COLUMN sync_id TEXT;
ALTER TABLE video_chunks ADD COLUMN machine_id TEXT;
ALTER TABLE video_chunks ADD COLUMN synced_at DATETIME;

ALTER TABLE ocr_text ADD COLUMN sync_id TEXT;
ALTER TABLE ocr_text ADD COLUMN synced_at DATETIME;

ALTER TABLE audio_transcriptions ADD COLUMN sync_id TEXT;
ALTER TABLE audio_transcriptions ADD COLUMN synced_at DATETIME;

CREATE INDEX idx_frames_sync_id ON frames(sync_id);
CREATE INDEX idx_frames_machine_id ON frames(machine_id);
CREATE INDEX idx_frames_synced_at ON frames(synced_at);
CREATE INDEX idx_audio_chunks_sync_id ON audio_chunks(sync_id);
CREATE INDEX idx_audio_chunks_synced_at ON audio_chunks(synced_at);
CREATE INDEX idx_video_chunks_sync_id ON video_chunks(sync_id);
CREATE INDEX idx_video_chunks_synced_at ON video_chunks(synced_at);
CREATE INDEX idx_ocr_text_sync_id ON ocr_text(sync_id);
CREATE INDEX idx_ocr_text_synced_at ON ocr_text(synced_at);
CREATE INDEX idx_audio_transcriptions_sync_id ON audio_transcriptions(sync_id);
CREATE INDEX idx_audio_transcriptions_synced_at ON audio_transcriptions(synced_at);

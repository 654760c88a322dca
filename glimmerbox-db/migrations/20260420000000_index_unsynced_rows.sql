-- The upload service asks for the oldest rows not synced yet, on every cycle. Without an index
-- on those rows it walks the timestamp index past every row synced before, so each cycle costs
-- more as the database grows. Rows leave these partial indexes once they are marked synced, so
-- they stay as small as the backlog (the accessibility pass reads the frames' one too). The
-- ui_events index on synced_at alone gave no order.
CREATE INDEX IF NOT EXISTS idx_frames_unsynced ON frames(timestamp) WHERE synced_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_audio_transcriptions_unsynced ON audio_transcriptions(timestamp) WHERE synced_at IS NULL;
DROP INDEX IF EXISTS idx_ui_events_unsynced;
CREATE INDEX idx_ui_events_unsynced ON ui_events(timestamp) WHERE synced_at IS NULL;

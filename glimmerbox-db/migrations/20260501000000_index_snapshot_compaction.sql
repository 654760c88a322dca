-- Snapshot compaction asks, on every pass, for the oldest snapshot frames of each device. The
-- index of snapshot paths gave no order: each pass read every frame still holding a snapshot,
-- cloud-archived ones included, fetched each row for its device and time and sorted them all,
-- so a pass over a large backlog (or many archived frames) read far more than the 5,000 rows it
-- keeps. This one is walked in the pass's own order, holds every column the pass reads and
-- leaves out the archived frames, so a pass stops after the rows it returns.
CREATE INDEX IF NOT EXISTS idx_frames_snapshot_compaction ON frames(device_name, timestamp, snapshot_path)
    WHERE snapshot_path IS NOT NULL AND snapshot_path NOT LIKE 'cloud://%';

ALTER TABLE frames ADD COLUMN device_name TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_frames_timestamp_device ON frames(timestamp, device_name);

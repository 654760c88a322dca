-- The partial indexes cover what the archive looks for: rows not archived yet.
ALTER TABLE video_chunks ADD COLUMN cloud_blob_id TEXT DEFAULT NULL;
ALTER TABLE frames ADD COLUMN cloud_blob_id TEXT DEFAULT NULL;

CREATE INDEX idx_video_chunks_cloud_blob_id ON video_chunks(cloud_blob_id) WHERE cloud_blob_id IS NULL;
CREATE INDEX idx_frames_cloud_blob_id ON frames(cloud_blob_id)
WHERE cloud_blob_id IS NULL AND snapshot_path IS NOT NULL;

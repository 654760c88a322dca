ALTER TABLE memories ADD COLUMN frame_id INTEGER REFERENCES frames(id) ON DELETE SET NULL;
CREATE INDEX idx_memories_frame_id ON memories(frame_id);

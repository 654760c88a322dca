-- Text chunks shared by frames and audio, each text stored once.
CREATE TABLE chunked_text_index (
    text_id INTEGER PRIMARY KEY AUTOINCREMENT,
    text TEXT NOT NULL
);

CREATE TABLE chunked_text_entries (
    text_id INTEGER NOT NULL,
    frame_id INTEGER,
    audio_chunk_id INTEGER,
    timestamp DATETIME NOT NULL,
    engine TEXT NOT NULL,
    chunking_engine TEXT NOT NULL,
    source TEXT NOT NULL,
    FOREIGN KEY (text_id) REFERENCES chunked_text_index(text_id)
);

CREATE INDEX idx_chunked_text_entries_text_id ON chunked_text_entries(text_id);
CREATE INDEX idx_chunked_text_entries_frame_id ON chunked_text_entries(frame_id);
CREATE INDEX idx_chunked_text_entries_audio_chunk_id ON chunked_text_entries(audio_chunk_id);

ALTER TABLE ocr_text ADD COLUMN ocr_engine TEXT DEFAULT 'unknown';
UPDATE ocr_text SET ocr_engine = 'unknown' WHERE ocr_engine IS NULL;

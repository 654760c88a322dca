CREATE TABLE speakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    metadata JSON
);

-- The CHECK needs the vector extension on the connection, both here and for every write.
CREATE TABLE speaker_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    embedding FLOAT[512] NOT NULL CHECK (typeof(embedding) == 'blob' AND vec_length(embedding) == 512),
    speaker_id INTEGER,
    FOREIGN KEY (speaker_id) REFERENCES speakers(id)
);

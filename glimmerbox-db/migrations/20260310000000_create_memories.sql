CREATE TABLE memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    source_context TEXT,
    tags TEXT DEFAULT '[]',
    importance REAL DEFAULT 0.5,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_memories_created_at ON memories(created_at);
CREATE INDEX idx_memories_source ON memories(source);
CREATE INDEX idx_memories_importance ON memories(importance DESC);

-- Only memories with content are indexed; the update trigger removes and adds under the
-- same condition, so a 'delete' always repeats what was indexed.
CREATE VIRTUAL TABLE memories_fts USING fts5(
    content,
    tags,
    content='memories',
    content_rowid='id',
    tokenize='unicode61'
);

CREATE TRIGGER memories_ai AFTER INSERT ON memories
WHEN NEW.content IS NOT NULL AND NEW.content != ''
BEGIN
    INSERT INTO memories_fts (rowid, content, tags)
    VALUES (NEW.id, NEW.content, COALESCE(NEW.tags, ''));
END;

CREATE TRIGGER memories_au AFTER UPDATE ON memories
BEGIN
    INSERT INTO memories_fts (memories_fts, rowid, content, tags)
    SELECT 'delete', OLD.id, OLD.content, COALESCE(OLD.tags, '')
    WHERE OLD.content IS NOT NULL AND OLD.content != '';
    INSERT INTO memories_fts (rowid, content, tags)
    SELECT NEW.id, NEW.content, COALESCE(NEW.tags, '')
    WHERE NEW.content IS NOT NULL AND NEW.content != '';
END;

CREATE TRIGGER memories_ad AFTER DELETE ON memories
WHEN OLD.content IS NOT NULL AND OLD.content != ''
BEGIN
    INSERT INTO memories_fts (memories_fts, rowid, content, tags)
    VALUES ('delete', OLD.id, OLD.content, COALESCE(OLD.tags, ''));
END;

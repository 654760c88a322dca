CREATE TABLE elements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    frame_id INTEGER NOT NULL REFERENCES frames(id),
    source TEXT NOT NULL,
    role TEXT NOT NULL,
    text TEXT,
    parent_id INTEGER REFERENCES elements(id),
    depth INTEGER NOT NULL DEFAULT 0,
    left_bound REAL,
    top_bound REAL,
    width_bound REAL,
    height_bound REAL,
    confidence REAL,
    sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_elements_frame_id ON elements(frame_id);
CREATE INDEX idx_elements_frame_source ON elements(frame_id, source);
CREATE INDEX idx_elements_parent_id ON elements(parent_id);
CREATE INDEX idx_elements_source ON elements(source);

-- Only elements with text are indexed. The update trigger removes what was indexed and adds
-- what is to be indexed, each only when there is text, so the index never holds a row its
-- 'delete' cannot match.
CREATE VIRTUAL TABLE elements_fts USING fts5(
    text,
    role,
    frame_id UNINDEXED,
    content='elements',
    content_rowid='id',
    tokenize='unicode61'
);

CREATE TRIGGER elements_ai AFTER INSERT ON elements
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO elements_fts (rowid, text, role, frame_id)
    VALUES (NEW.id, NEW.text, NEW.role, NEW.frame_id);
END;

CREATE TRIGGER elements_au AFTER UPDATE ON elements
BEGIN
    INSERT INTO elements_fts (elements_fts, rowid, text, role, frame_id)
    SELECT 'delete', OLD.id, OLD.text, OLD.role, OLD.frame_id
    WHERE OLD.text IS NOT NULL AND OLD.text != '';
    INSERT INTO elements_fts (rowid, text, role, frame_id)
    SELECT NEW.id, NEW.text, NEW.role, NEW.frame_id
    WHERE NEW.text IS NOT NULL AND NEW.text != '';
END;

CREATE TRIGGER elements_ad AFTER DELETE ON elements
WHEN OLD.text IS NOT NULL AND OLD.text != ''
BEGIN
    INSERT INTO elements_fts (elements_fts, rowid, text, role, frame_id)
    VALUES ('delete', OLD.id, OLD.text, OLD.role, OLD.frame_id);
END;

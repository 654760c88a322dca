ALTER TABLE frames ADD COLUMN name TEXT;

CREATE VIRTUAL TABLE frames_fts USING fts5(
    name,
    id UNINDEXED,
    tokenize='unicode61'
);

CREATE TRIGGER frames_ai AFTER INSERT ON frames
WHEN NEW.name IS NOT NULL AND NEW.name != ''
BEGIN
    INSERT INTO frames_fts (rowid, name, id) VALUES (NEW.id, NEW.name, NEW.id);
END;

CREATE TRIGGER frames_au AFTER UPDATE OF name ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
    INSERT INTO frames_fts (rowid, name, id)
    SELECT NEW.id, NEW.name, NEW.id
    WHERE NEW.name IS NOT NULL AND NEW.name != '';
END;

CREATE TRIGGER frames_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
END;

-- Full-text rows are keyed by the chunk's own id, so that keeping them in step never scans
-- the index.
CREATE VIRTUAL TABLE chunked_text_index_fts USING fts5(
    text,
    text_id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO chunked_text_index_fts (rowid, text, text_id)
SELECT text_id, text, text_id FROM chunked_text_index;

CREATE TRIGGER chunked_text_index_ai AFTER INSERT ON chunked_text_index
BEGIN
    INSERT INTO chunked_text_index_fts (rowid, text, text_id)
    VALUES (NEW.text_id, NEW.text, NEW.text_id);
END;

CREATE TRIGGER chunked_text_index_au AFTER UPDATE ON chunked_text_index
BEGIN
    DELETE FROM chunked_text_index_fts WHERE rowid = OLD.text_id;
    INSERT INTO chunked_text_index_fts (rowid, text, text_id)
    VALUES (NEW.text_id, NEW.text, NEW.text_id);
END;

CREATE TRIGGER chunked_text_index_ad AFTER DELETE ON chunked_text_index
BEGIN
    DELETE FROM chunked_text_index_fts WHERE rowid = OLD.text_id;
END;

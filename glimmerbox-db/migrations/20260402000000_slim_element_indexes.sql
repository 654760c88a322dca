-- Element lookups by source, role or time all go through the frame: the element routes order
-- by frame id (newest first) and the activity summary walks the frames of its time window, so
-- idx_elements_frame_source serves them, and it stops after the page instead of collecting
-- every element of a source or role across the whole recording and sorting it. The two
-- indexes below were the planner's choice for those statements and made them scale with the
-- size of the recording; together they were about 9 % of a recording's bytes.
DROP INDEX IF EXISTS idx_elements_source;
DROP INDEX IF EXISTS idx_elements_source_role_text;

-- No statement ranks elements (the element search orders by frame and position), so the
-- full-text index of elements keeps no per-row token counts (columnsize=0): about 2.5 % of a
-- recording. A ranking function given through raw SQL still works; it counts the tokens of
-- the elements it ranks instead of reading them. The index is rebuilt with exactly the rows
-- it held: its 'delete' commands must keep finding what was indexed.
DROP TRIGGER IF EXISTS elements_ai;
DROP TRIGGER IF EXISTS elements_au;
DROP TRIGGER IF EXISTS elements_ad;

ALTER TABLE elements_fts RENAME TO elements_fts_previous;

CREATE VIRTUAL TABLE elements_fts USING fts5(
    text,
    role,
    frame_id UNINDEXED,
    content='elements',
    content_rowid='id',
    tokenize='simple',
    columnsize=0
);

INSERT INTO elements_fts (rowid, text, role, frame_id)
SELECT e.id, e.text, e.role, e.frame_id
FROM elements_fts_previous_docsize AS indexed
JOIN elements AS e ON e.id = indexed.id
ORDER BY e.id;

DROP TABLE elements_fts_previous;

CREATE TRIGGER elements_ai AFTER INSERT ON elements
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO elements_fts (rowid, text, role, frame_id)
    VALUES (NEW.id, NEW.text, NEW.role, NEW.frame_id);
END;

-- The external-content triggers remove and add under the same condition as the insert
-- trigger, so a 'delete' command always repeats values that really were indexed.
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

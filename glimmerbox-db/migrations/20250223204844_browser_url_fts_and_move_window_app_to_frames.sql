DROP TRIGGER IF EXISTS frames_ai;
DROP TRIGGER IF EXISTS frames_au;
DROP TRIGGER IF EXISTS frames_ad;
DROP TABLE IF EXISTS frames_fts;

ALTER TABLE frames ADD COLUMN app_name TEXT DEFAULT NULL;
ALTER TABLE frames ADD COLUMN window_name TEXT DEFAULT NULL;
ALTER TABLE frames ADD COLUMN focused BOOLEAN DEFAULT NULL;

CREATE INDEX idx_frames_app_name ON frames(app_name);
CREATE INDEX idx_frames_window_name ON frames(window_name);
CREATE INDEX idx_frames_focused ON frames(focused);

-- Application, window and focus now belong to the frame; earlier frames take them from
-- their first OCR row.
UPDATE frames
SET app_name = (
        SELECT NULLIF(o.app_name, '') FROM ocr_text AS o
        WHERE o.frame_id = frames.id ORDER BY o.rowid LIMIT 1),
    window_name = (
        SELECT o.window_name FROM ocr_text AS o
        WHERE o.frame_id = frames.id ORDER BY o.rowid LIMIT 1),
    focused = (
        SELECT o.focused FROM ocr_text AS o
        WHERE o.frame_id = frames.id ORDER BY o.rowid LIMIT 1)
WHERE EXISTS (SELECT 1 FROM ocr_text AS o WHERE o.frame_id = frames.id);

CREATE VIRTUAL TABLE frames_fts USING fts5(
    name,
    browser_url,
    app_name,
    window_name,
    focused,
    id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, focused, id)
SELECT id, COALESCE(name, ''), COALESCE(browser_url, ''), COALESCE(app_name, ''),
       COALESCE(window_name, ''), COALESCE(focused, 0), id
FROM frames;

CREATE TRIGGER frames_ai AFTER INSERT ON frames
BEGIN
    INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, focused, id)
    VALUES (NEW.id, COALESCE(NEW.name, ''), COALESCE(NEW.browser_url, ''), COALESCE(NEW.app_name, ''),
            COALESCE(NEW.window_name, ''), COALESCE(NEW.focused, 0), NEW.id);
END;

CREATE TRIGGER frames_au AFTER UPDATE OF name, browser_url, app_name, window_name, focused ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
    INSERT INTO frames_fts (rowid, name, browser_url, app_name, window_name, focused, id)
    VALUES (NEW.id, COALESCE(NEW.name, ''), COALESCE(NEW.browser_url, ''), COALESCE(NEW.app_name, ''),
            COALESCE(NEW.window_name, ''), COALESCE(NEW.focused, 0), NEW.id);
END;

CREATE TRIGGER frames_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
END;

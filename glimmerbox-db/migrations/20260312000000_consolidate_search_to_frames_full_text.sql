-- Screen search reads one column: the frame's accessibility text, or its OCR text, or both
-- for hybrid frames. The old frame index goes first so that filling full_text does not
-- re-index every frame through its triggers.
DROP TRIGGER IF EXISTS frames_ai;
DROP TRIGGER IF EXISTS frames_au;
DROP TRIGGER IF EXISTS frames_ad;
DROP TABLE IF EXISTS frames_fts;

ALTER TABLE frames ADD COLUMN full_text TEXT DEFAULT NULL;

UPDATE frames
SET full_text = accessibility_text
WHERE accessibility_text IS NOT NULL AND accessibility_text != '';

UPDATE frames
SET full_text = (
    SELECT o.text FROM ocr_text AS o WHERE o.frame_id = frames.id ORDER BY o.rowid LIMIT 1
)
WHERE full_text IS NULL
  AND EXISTS (SELECT 1 FROM ocr_text AS o WHERE o.frame_id = frames.id);

UPDATE frames
SET full_text = accessibility_text || char(10) || (
    SELECT o.text FROM ocr_text AS o
    WHERE o.frame_id = frames.id AND o.text IS NOT NULL AND o.text != ''
    ORDER BY o.rowid LIMIT 1
)
WHERE text_source = 'hybrid'
  AND accessibility_text IS NOT NULL AND accessibility_text != ''
  AND EXISTS (
      SELECT 1 FROM ocr_text AS o
      WHERE o.frame_id = frames.id AND o.text IS NOT NULL AND o.text != ''
  );

-- Index rows are keyed by the frame id (rowid), so that a frame's update or delete reaches
-- its own index row without scanning the index.
CREATE VIRTUAL TABLE frames_fts USING fts5(
    full_text,
    app_name,
    window_name,
    browser_url,
    id UNINDEXED,
    tokenize='unicode61'
);

INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
SELECT id, id, full_text, COALESCE(app_name, ''), COALESCE(window_name, ''), COALESCE(browser_url, '')
FROM frames
WHERE full_text IS NOT NULL AND full_text != '';

CREATE TRIGGER frames_ai AFTER INSERT ON frames
WHEN NEW.full_text IS NOT NULL AND NEW.full_text != ''
BEGIN
    INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
    VALUES (NEW.id, NEW.id, NEW.full_text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''),
            COALESCE(NEW.browser_url, ''));
END;

CREATE TRIGGER frames_au AFTER UPDATE OF full_text, app_name, window_name, browser_url ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
    INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
    SELECT NEW.id, NEW.id, COALESCE(NEW.full_text, ''), COALESCE(NEW.app_name, ''),
           COALESCE(NEW.window_name, ''), COALESCE(NEW.browser_url, '')
    WHERE NEW.full_text IS NOT NULL AND NEW.full_text != '';
END;

CREATE TRIGGER frames_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
END;

-- Accessibility text now lives in frames.
DROP TRIGGER IF EXISTS accessibility_ai;
DROP TRIGGER IF EXISTS accessibility_au;
DROP TRIGGER IF EXISTS accessibility_ad;
DROP TABLE IF EXISTS accessibility_fts;
DROP TABLE IF EXISTS accessibility;

-- OCR text is searched through frames.full_text only.
DROP TRIGGER IF EXISTS ocr_text_ai;
DROP TRIGGER IF EXISTS ocr_text_update;
DROP TRIGGER IF EXISTS ocr_text_delete;
DROP TABLE IF EXISTS ocr_text_fts;

-- The analysis columns are gone for good. The table is rebuilt under a new name and renamed,
-- so that nothing ever points at a renamed copy of the old one; rowids are kept.
CREATE TABLE ocr_text_new (
    frame_id INTEGER NOT NULL,
    text TEXT NOT NULL,
    text_json TEXT,
    app_name TEXT NOT NULL DEFAULT '',
    ocr_engine TEXT NOT NULL DEFAULT 'unknown'
);

INSERT INTO ocr_text_new (rowid, frame_id, text, text_json, app_name, ocr_engine)
SELECT rowid, frame_id, text, text_json, app_name, COALESCE(ocr_engine, 'unknown')
FROM ocr_text
ORDER BY rowid;

DROP TABLE ocr_text;
ALTER TABLE ocr_text_new RENAME TO ocr_text;

CREATE INDEX idx_ocr_text_frame_id ON ocr_text(frame_id);

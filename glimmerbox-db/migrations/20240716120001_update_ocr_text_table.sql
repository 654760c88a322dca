ALTER TABLE ocr_text ADD COLUMN text_json TEXT;
ALTER TABLE ocr_text ADD COLUMN entities TEXT;
ALTER TABLE ocr_text ADD COLUMN topics TEXT;

CREATE INDEX idx_ocr_text_entities ON ocr_text(entities);
CREATE INDEX idx_ocr_text_topics ON ocr_text(topics);

-- An indexed column cannot be dropped: its index goes first.
DROP INDEX idx_ocr_text_keywords;
DROP INDEX idx_ocr_text_summary;
ALTER TABLE ocr_text DROP COLUMN keywords;
ALTER TABLE ocr_text DROP COLUMN summary;

DROP TRIGGER IF EXISTS accessibility_ai;
DROP TRIGGER IF EXISTS accessibility_au;
DROP TRIGGER IF EXISTS accessibility_ad;
DROP TABLE IF EXISTS accessibility_fts;
DROP TABLE IF EXISTS accessibility;

DROP TRIGGER IF EXISTS ocr_text_ai;
DROP TRIGGER IF EXISTS ocr_text_update;
DROP TRIGGER IF EXISTS ocr_text_delete;
DROP TABLE IF EXISTS ocr_text_fts;

ALTER TABLE ocr_text ADD COLUMN window_name TEXT;

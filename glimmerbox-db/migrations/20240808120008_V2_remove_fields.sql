DROP INDEX IF EXISTS idx_ocr_text_confidence;
DROP INDEX IF EXISTS idx_ocr_text_language;
DROP INDEX IF EXISTS idx_ocr_text_sentiment_score;
DROP INDEX IF EXISTS idx_ocr_text_entities;
DROP INDEX IF EXISTS idx_ocr_text_topics;

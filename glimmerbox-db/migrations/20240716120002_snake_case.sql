DROP INDEX idx_ocr_text_sentimentScore;
ALTER TABLE ocr_text RENAME COLUMN sentimentScore TO sentiment_score;
CREATE INDEX idx_ocr_text_sentiment_score ON ocr_text(sentiment_score);

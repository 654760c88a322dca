-- Text analysis results kept beside the OCR text.
ALTER TABLE ocr_text ADD COLUMN confidence REAL;
ALTER TABLE ocr_text ADD COLUMN language TEXT;
ALTER TABLE ocr_text ADD COLUMN sentimentScore REAL;
ALTER TABLE ocr_text ADD COLUMN keywords TEXT;
ALTER TABLE ocr_text ADD COLUMN summary TEXT;

CREATE INDEX idx_ocr_text_confidence ON ocr_text(confidence);
CREATE INDEX idx_ocr_text_language ON ocr_text(language);
CREATE INDEX idx_ocr_text_sentimentScore ON ocr_text(sentimentScore);
CREATE INDEX idx_ocr_text_keywords ON ocr_text(keywords);
CREATE INDEX idx_ocr_text_summary ON ocr_text(summary);

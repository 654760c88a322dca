-- text_length is the UTF-8 byte length of the text; rows written before it existed get
-- theirs here, so that length filters do not silently skip them.
ALTER TABLE ocr_text ADD COLUMN text_length INTEGER;
ALTER TABLE audio_transcriptions ADD COLUMN text_length INTEGER;
ALTER TABLE ui_monitoring ADD COLUMN text_length INTEGER;

UPDATE ocr_text SET text_length = length(CAST(text AS BLOB));
UPDATE audio_transcriptions SET text_length = length(CAST(transcription AS BLOB));
UPDATE ui_monitoring SET text_length = length(CAST(text_output AS BLOB));

CREATE INDEX idx_ocr_text_length ON ocr_text(text_length);
CREATE INDEX idx_audio_transcriptions_length ON audio_transcriptions(text_length);
CREATE INDEX idx_ui_monitoring_text_length ON ui_monitoring(text_length);

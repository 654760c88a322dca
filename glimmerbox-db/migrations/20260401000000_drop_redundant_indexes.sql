-- Each of these indexes is the leading column of another index on the same table, which
-- answers every lookup it answered in the same order; keeping both only costs space and a
-- second index write per row (the one on elements alone is about 3 % of a recording).
DROP INDEX IF EXISTS idx_elements_frame_id;
DROP INDEX IF EXISTS idx_ocr_text_frame_id;
DROP INDEX IF EXISTS idx_audio_transcriptions_audio_chunk_id;
DROP INDEX IF EXISTS idx_video_chunks_device_name;

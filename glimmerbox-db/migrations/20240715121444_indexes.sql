CREATE INDEX idx_ocr_text_text ON ocr_text(text);
CREATE INDEX idx_audio_transcriptions_transcription ON audio_transcriptions(transcription);
CREATE INDEX idx_frames_timestamp ON frames(timestamp);
CREATE INDEX idx_audio_transcriptions_timestamp ON audio_transcriptions(timestamp);
CREATE INDEX idx_frames_video_chunk_id_timestamp ON frames(video_chunk_id, timestamp);
CREATE INDEX idx_audio_transcriptions_audio_chunk_id_timestamp ON audio_transcriptions(audio_chunk_id, timestamp);

CREATE INDEX idx_frames_timestamp_offset_index ON frames(timestamp, offset_index);
CREATE INDEX idx_ocr_text_frame_app_window ON ocr_text(frame_id, app_name, window_name);

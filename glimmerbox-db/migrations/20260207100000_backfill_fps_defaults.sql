UPDATE video_chunks SET fps = 0.5 WHERE fps IS NULL;

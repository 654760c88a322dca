UPDATE fts_index_progress SET last_id = 0, updated_at = CURRENT_TIMESTAMP;

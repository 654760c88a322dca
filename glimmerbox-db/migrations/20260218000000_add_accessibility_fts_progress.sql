INSERT INTO fts_index_progress (table_name, last_id) VALUES ('accessibility', 0)
ON CONFLICT (table_name) DO NOTHING;

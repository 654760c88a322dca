DROP TABLE IF EXISTS friend_wearable_requests;
DROP TABLE IF EXISTS ocr_text_embeddings;
DROP TRIGGER IF EXISTS chunked_text_index_ai;
DROP TRIGGER IF EXISTS chunked_text_index_au;
DROP TRIGGER IF EXISTS chunked_text_index_ad;
DROP TABLE IF EXISTS chunked_text_index_fts;
DROP TABLE IF EXISTS chunked_text_entries;
DROP TABLE IF EXISTS chunked_text_index;

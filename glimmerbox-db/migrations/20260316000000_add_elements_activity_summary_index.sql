CREATE INDEX idx_elements_source_role_text ON elements(source, role, frame_id) WHERE text IS NOT NULL;

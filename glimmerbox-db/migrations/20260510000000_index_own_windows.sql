-- The search leaves out the recorder's own windows: frames and input events whose application
-- name contains "glimmerbox" (any letter case). Both the listing and its count exclude them
-- with "id NOT IN (SELECT id FROM <table> WHERE app_name LIKE '%glimmerbox%')"; these partial
-- indexes hold exactly those ids, so the exclusion reads a handful of index rows instead of
-- every row of the table, and the count keeps answering from the full-text index alone. The
-- condition text must stay the same as the search's for the planner to use them.
CREATE INDEX IF NOT EXISTS idx_frames_own_windows ON frames(id) WHERE app_name LIKE '%glimmerbox%';
CREATE INDEX IF NOT EXISTS idx_ui_events_own_windows ON ui_events(id) WHERE app_name LIKE '%glimmerbox%';

-- The sync ids of imported records the user deleted here. Another device keeps its copies in
-- the cloud, so every later download would bring them back; the import skips any record named
-- here. Only imported rows carry a sync_id, so nothing recorded on this machine is listed.
CREATE TABLE IF NOT EXISTS sync_deleted_records (
    sync_id TEXT PRIMARY KEY NOT NULL
) WITHOUT ROWID;

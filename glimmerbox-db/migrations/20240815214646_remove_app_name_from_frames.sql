ALTER TABLE frames DROP COLUMN app_name;

-- Nothing to change: frames columns missing from databases of a faulty release are added
-- each time the database is opened.
SELECT 1;

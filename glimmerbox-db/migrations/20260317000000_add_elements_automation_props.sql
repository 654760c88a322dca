ALTER TABLE elements ADD COLUMN properties TEXT;

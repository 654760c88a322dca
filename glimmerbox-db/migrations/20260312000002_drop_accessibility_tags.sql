DROP TABLE IF EXISTS accessibility_tags;

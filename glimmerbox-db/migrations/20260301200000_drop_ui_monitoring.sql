DROP TRIGGER IF EXISTS ui_monitoring_ai;
DROP TRIGGER IF EXISTS ui_monitoring_update;
DROP TRIGGER IF EXISTS ui_monitoring_delete;
DROP TABLE IF EXISTS ui_monitoring_fts;
DROP TABLE IF EXISTS ui_monitoring_tags;
DROP TABLE IF EXISTS ui_monitoring;

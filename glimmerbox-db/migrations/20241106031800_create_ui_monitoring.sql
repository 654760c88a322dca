CREATE TABLE ui_monitoring (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    text_output TEXT NOT NULL,
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    app_name TEXT NOT NULL,
    window_name TEXT NOT NULL,
    initial_traversal_at DATETIME
);

CREATE INDEX idx_ui_monitoring_timestamp ON ui_monitoring(timestamp);
CREATE INDEX idx_ui_monitoring_app_name ON ui_monitoring(app_name);

CREATE TABLE ui_monitoring_tags (
    ui_monitoring_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (ui_monitoring_id, tag_id),
    FOREIGN KEY (ui_monitoring_id) REFERENCES ui_monitoring(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);

CREATE INDEX idx_ui_monitoring_tags_ui_monitoring_id ON ui_monitoring_tags(ui_monitoring_id);
CREATE INDEX idx_ui_monitoring_tags_tag_id ON ui_monitoring_tags(tag_id);

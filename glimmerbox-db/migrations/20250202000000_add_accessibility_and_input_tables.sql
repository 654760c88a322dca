CREATE TABLE accessibility (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_name TEXT NOT NULL,
    window_name TEXT NOT NULL,
    text_content TEXT NOT NULL,
    browser_url TEXT,
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_accessibility_timestamp ON accessibility(timestamp);
CREATE INDEX idx_accessibility_app_name ON accessibility(app_name);

-- External-content index: every row is indexed with its stored values, so the 'delete'
-- commands below always repeat exactly what was indexed.
CREATE VIRTUAL TABLE accessibility_fts USING fts5(
    text_content,
    app_name,
    window_name,
    content='accessibility',
    content_rowid='id',
    tokenize='unicode61'
);

CREATE TRIGGER accessibility_ai AFTER INSERT ON accessibility
BEGIN
    INSERT INTO accessibility_fts (rowid, text_content, app_name, window_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_name);
END;

CREATE TRIGGER accessibility_au AFTER UPDATE ON accessibility
BEGIN
    INSERT INTO accessibility_fts (accessibility_fts, rowid, text_content, app_name, window_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_name);
    INSERT INTO accessibility_fts (rowid, text_content, app_name, window_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_name);
END;

CREATE TRIGGER accessibility_ad AFTER DELETE ON accessibility
BEGIN
    INSERT INTO accessibility_fts (accessibility_fts, rowid, text_content, app_name, window_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_name);
END;

CREATE TABLE accessibility_tags (
    accessibility_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (accessibility_id, tag_id),
    FOREIGN KEY (accessibility_id) REFERENCES accessibility(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);

CREATE INDEX idx_accessibility_tags_accessibility_id ON accessibility_tags(accessibility_id);
CREATE INDEX idx_accessibility_tags_tag_id ON accessibility_tags(tag_id);

CREATE TABLE ui_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    session_id TEXT,
    relative_ms INTEGER NOT NULL DEFAULT 0,
    event_type TEXT NOT NULL,
    x INTEGER,
    y INTEGER,
    delta_x INTEGER,
    delta_y INTEGER,
    button INTEGER,
    click_count INTEGER,
    key_code INTEGER,
    modifiers INTEGER,
    text_content TEXT,
    text_length INTEGER,
    app_name TEXT,
    app_pid INTEGER,
    window_title TEXT,
    browser_url TEXT,
    element_role TEXT,
    element_name TEXT,
    element_value TEXT,
    element_description TEXT,
    element_automation_id TEXT,
    element_bounds TEXT,
    frame_id INTEGER,
    sync_id TEXT,
    machine_id TEXT,
    synced_at DATETIME
);

CREATE INDEX idx_ui_events_timestamp ON ui_events(timestamp);
CREATE INDEX idx_ui_events_session_id ON ui_events(session_id);
CREATE INDEX idx_ui_events_event_type ON ui_events(event_type);
CREATE INDEX idx_ui_events_app_name ON ui_events(app_name);
CREATE INDEX idx_ui_events_frame_id ON ui_events(frame_id);
CREATE INDEX idx_ui_events_sync_id ON ui_events(sync_id);
CREATE INDEX idx_ui_events_synced_at ON ui_events(synced_at);
CREATE INDEX idx_ui_events_unsynced ON ui_events(synced_at) WHERE synced_at IS NULL;

CREATE VIRTUAL TABLE ui_events_fts USING fts5(
    text_content,
    app_name,
    window_title,
    element_name,
    content='ui_events',
    content_rowid='id',
    tokenize='unicode61'
);

CREATE TRIGGER ui_events_ai AFTER INSERT ON ui_events
BEGIN
    INSERT INTO ui_events_fts (rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;

CREATE TRIGGER ui_events_au AFTER UPDATE ON ui_events
BEGIN
    INSERT INTO ui_events_fts (ui_events_fts, rowid, text_content, app_name, window_title, element_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_title, OLD.element_name);
    INSERT INTO ui_events_fts (rowid, text_content, app_name, window_title, element_name)
    VALUES (NEW.id, NEW.text_content, NEW.app_name, NEW.window_title, NEW.element_name);
END;

CREATE TRIGGER ui_events_ad AFTER DELETE ON ui_events
BEGIN
    INSERT INTO ui_events_fts (ui_events_fts, rowid, text_content, app_name, window_title, element_name)
    VALUES ('delete', OLD.id, OLD.text_content, OLD.app_name, OLD.window_title, OLD.element_name);
END;

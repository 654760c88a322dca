CREATE TABLE friend_wearable_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    memory_source TEXT NOT NULL,
    chunk_id_range TEXT NOT NULL,
    timestamp_range TEXT NOT NULL,
    friend_user_id TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_friend_wearable_requests_request_id ON friend_wearable_requests(request_id);
CREATE INDEX idx_friend_wearable_requests_created_at ON friend_wearable_requests(created_at);

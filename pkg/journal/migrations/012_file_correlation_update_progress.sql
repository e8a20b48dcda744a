-- Cursor of the file correlation update subscriber.
CREATE TABLE IF NOT EXISTS file_correlation_update_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

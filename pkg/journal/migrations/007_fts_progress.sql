-- Cursor of the full-text indexer.
CREATE TABLE IF NOT EXISTS fts_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

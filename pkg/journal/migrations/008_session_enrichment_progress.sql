-- Cursor of the session enrichment subscriber.
CREATE TABLE IF NOT EXISTS session_enrichment_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

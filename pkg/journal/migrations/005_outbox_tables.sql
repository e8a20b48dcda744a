-- The transactional outbox, its dead letters and the first progress tables.
CREATE TABLE IF NOT EXISTS outbox_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    type TEXT NOT NULL,
    payload TEXT NOT NULL,
    metadata TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    attempts INTEGER DEFAULT 0,
    published INTEGER DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_outbox_pending ON outbox_messages(published, id);
CREATE INDEX IF NOT EXISTS idx_outbox_topic_type ON outbox_messages(topic, type) WHERE published = 0;

CREATE TABLE IF NOT EXISTS outbox_dead_letter (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    original_id INTEGER,
    topic TEXT NOT NULL,
    type TEXT NOT NULL,
    payload TEXT NOT NULL,
    metadata TEXT,
    error TEXT,
    attempts INTEGER,
    dead_lettered_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS materializer_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS correlation_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS enrichment_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS analytics_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS remote_sync_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

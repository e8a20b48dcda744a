-- One Slack thread per watched project document, followed across sessions.
CREATE TABLE IF NOT EXISTS slack_doc_threads (
    file_path TEXT PRIMARY KEY,
    thread_ts TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    current_content_hash TEXT,
    update_count INTEGER DEFAULT 1,
    last_session_id TEXT,
    first_posted_at INTEGER NOT NULL,
    last_updated_at INTEGER NOT NULL,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_slack_doc_threads_timestamp ON slack_doc_threads(last_updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_slack_doc_threads_thread ON slack_doc_threads(thread_ts);

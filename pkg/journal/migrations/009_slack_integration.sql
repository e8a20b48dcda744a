-- One Slack thread per agent session, and the Slack subscriber's cursor.
CREATE TABLE IF NOT EXISTS slack_threads (
    session_id TEXT PRIMARY KEY,
    thread_ts TEXT NOT NULL,
    header_message_ts TEXT NOT NULL,
    channel_id TEXT NOT NULL,
    last_version INTEGER DEFAULT 1,
    first_posted_at INTEGER NOT NULL,
    last_updated_at INTEGER NOT NULL,
    created_at INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_slack_threads_ts ON slack_threads(thread_ts);
CREATE INDEX IF NOT EXISTS idx_slack_threads_updated ON slack_threads(last_updated_at);

CREATE TABLE IF NOT EXISTS slack_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Cursor of the baseline population subscriber.
CREATE TABLE IF NOT EXISTS baseline_population_progress (
    subscriber TEXT PRIMARY KEY,
    cursor INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

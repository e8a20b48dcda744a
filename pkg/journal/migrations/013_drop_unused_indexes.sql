-- Indexes that no statement of the system uses, dropped from files made
-- before: every append paid a b-tree insert into each. The file-path index
-- is served by idx_events_file_time (file_path first); nothing looks up
-- entries by correlation id, source episode or source exchange, nor pending
-- outbox messages by topic and type.
DROP INDEX IF EXISTS idx_events_filepath;
DROP INDEX IF EXISTS idx_events_correlation;
DROP INDEX IF EXISTS idx_events_source_episode;
DROP INDEX IF EXISTS idx_events_source_exchange;
DROP INDEX IF EXISTS idx_outbox_topic_type;

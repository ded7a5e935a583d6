-- migrate:up

-- The collector keeps no state beyond the byte offset and the identity of the log
-- file at the last processed position, so that the next run picks up where the
-- last one left off. It sends per-run deltas to an external server, which owns
-- the accumulated per-IP counters.

CREATE TABLE IF NOT EXISTS snagwell_meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

-- migrate:down

DROP TABLE IF EXISTS snagwell_meta;

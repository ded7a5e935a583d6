-- migrate:up

CREATE TABLE offsite_backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    status INTEGER NOT NULL CHECK(status IN (0, 1)),  -- 0=pending, 1=success
    created_at INTEGER NOT NULL,
    last_checked_at INTEGER NOT NULL
);

CREATE INDEX idx_offsite_backups_type_created
ON offsite_backups(type, created_at DESC);

-- migrate:down

DROP TABLE offsite_backups;

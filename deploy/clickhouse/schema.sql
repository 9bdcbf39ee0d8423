-- Databases and tables of vantrel. Safe to run again: every statement is
-- IF NOT EXISTS. Apply with
--   clickhouse-client --multiquery < schema.sql
-- (users and their rights are in users.d/vantrel.xml).

CREATE DATABASE IF NOT EXISTS vantrel;
CREATE DATABASE IF NOT EXISTS logs;

-- One row per write of a job. Rows are never changed in place: every write
-- inserts the whole job again with a newer updated_at, and FINAL keeps the
-- row with the latest updated_at per (host, path), the job's identity.
CREATE TABLE IF NOT EXISTS vantrel.jobs
(
    host          String,
    path          String,
    includes      Array(String),
    excludes      Array(String),
    archive_after Int64,   -- nanoseconds
    delete_after  Int64,   -- nanoseconds
    period        Int64,   -- nanoseconds
    modtime       Bool,
    keep_under    Int64 DEFAULT 0,  -- bytes, 0 for no size cap
    enabled       Bool,
    updated_at    DateTime64(6, 'UTC')
)
ENGINE = ReplacingMergeTree(updated_at)
ORDER BY (host, path);

-- Columns added since the first release, for tables made before them.
ALTER TABLE vantrel.jobs ADD COLUMN IF NOT EXISTS keep_under Int64 DEFAULT 0 AFTER modtime;

-- One row per change of state of a run. A run never changes machine or
-- directory, so the sorting key (host, path, id) makes FINAL keep one row per
-- run id, the latest, while the runs of one directory stay together for the
-- listing by host and path.
CREATE TABLE IF NOT EXISTS vantrel.runs
(
    host           String,
    path           String,
    id             String,
    state          LowCardinality(String),
    queued         DateTime64(6, 'UTC'),
    started        Nullable(DateTime64(6, 'UTC')),
    ended          Nullable(DateTime64(6, 'UTC')),
    error          String,
    seen           Int64,
    matched        Int64,
    archived       Int64,
    archived_bytes Int64,
    deleted        Int64,
    deleted_bytes  Int64,
    dirs_removed   Int64,
    failures       Int64,
    capped         UInt64 DEFAULT 0,  -- files deleted to keep under the size cap
    updated_at     DateTime64(6, 'UTC')
)
ENGINE = ReplacingMergeTree(updated_at)
ORDER BY (host, path, id);

-- Columns added since the first release, for tables made before them.
ALTER TABLE vantrel.runs ADD COLUMN IF NOT EXISTS capped UInt64 DEFAULT 0 AFTER failures;

-- The daemon's own log, of every machine that shares the server. The search
-- reads one machine's rows (host) of one directory (attrs.dir) or of none,
-- optionally of one run (attrs.run), newest or oldest first. Sorting by host
-- first keeps each machine's rows together in every part, so a search reads
-- only its own machine's granules and, reading them in order of ts, stops at
-- its LIMIT; the bloom filters pass over granules without the directory or
-- run asked for. Every part that holds the machine still costs it at least
-- one granule: small granules and parts of a past day merged into one keep
-- that cost low at a thousand machines over 30 days. Daily partitions let
-- the TTL drop whole days.
-- The daemon ships each batch at least once, a retried one with the
-- insert_deduplication_token it had: the window makes the table drop such a
-- repeat.
-- A table made before this key (ORDER BY ts) keeps it until it is moved with
-- migrate/ (see README.md).
CREATE TABLE IF NOT EXISTS logs.vantrel
(
    ts     DateTime64(6, 'UTC') CODEC(Delta, ZSTD(3)),
    level  LowCardinality(String),
    log    LowCardinality(String),
    scope  LowCardinality(String),
    attrs  JSON CODEC(ZSTD(3)),
    host   LowCardinality(String) DEFAULT '',
    INDEX attrs_dir attrs.dir.:String TYPE bloom_filter GRANULARITY 4,
    INDEX attrs_run attrs.run.:String TYPE bloom_filter GRANULARITY 4
)
ENGINE = MergeTree
PARTITION BY toDate(ts)
ORDER BY (host, ts)
TTL toDateTime(ts) + INTERVAL 30 DAY
SETTINGS index_granularity = 1024, min_age_to_force_merge_seconds = 3600,
         min_age_to_force_merge_on_partition_only = 1,
         ttl_only_drop_parts = 1, non_replicated_deduplication_window = 1000;

-- A table made before records carried their machine gains the column; its
-- rows read with host empty.
ALTER TABLE logs.vantrel ADD COLUMN IF NOT EXISTS host LowCardinality(String) DEFAULT '';

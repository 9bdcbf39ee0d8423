-- Databases and tables of vantrel on a ClickHouse cluster, from any one of
-- its nodes. Safe to run again: every statement is IF NOT EXISTS. Needs the
-- macros {cluster}, {shard} and {replica} on every node ({replica} unique in
-- the whole cluster) and a Keeper. Apply with
--   clickhouse-client --multiquery < schema.sql
-- (users and their rights are in users.d/vantrel.xml, on every node).

CREATE DATABASE IF NOT EXISTS vantrel ON CLUSTER '{cluster}';
CREATE DATABASE IF NOT EXISTS logs ON CLUSTER '{cluster}';

-- Jobs and runs are small (about 20 jobs and their recent runs per machine)
-- and written a few times per sweep: every node holds all of them, as one
-- replica each of a table that is not sharded. The daemon's DELETE FROM jobs
-- (a lightweight delete, which a Distributed table refuses) then runs on the
-- table itself, and FINAL sees every row of a job or run on any node.
CREATE TABLE IF NOT EXISTS vantrel.jobs ON CLUSTER '{cluster}'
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
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/all/vantrel/jobs', '{replica}', updated_at)
ORDER BY (host, path);

CREATE TABLE IF NOT EXISTS vantrel.runs ON CLUSTER '{cluster}'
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
ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/all/vantrel/runs', '{replica}', updated_at)
ORDER BY (host, path, id);

-- The log, the bulk of the data: sharded by machine. Each shard holds the
-- records of its machines in vantrel_local (replicated within the shard,
-- keyed and kept as on one server, see ../schema.sql); the daemons post to
-- and search logs.vantrel, which sends a post to its machine's shard and a
-- search, whose host is fixed, to that shard only (optimize_skip_unused_shards
-- in the reader's profile). A retried post reaches the same shard with the
-- same insert_deduplication_token, where the replicated table drops it.
CREATE TABLE IF NOT EXISTS logs.vantrel_local ON CLUSTER '{cluster}'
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
ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/logs/vantrel_local', '{replica}')
PARTITION BY toDate(ts)
ORDER BY (host, ts)
TTL toDateTime(ts) + INTERVAL 30 DAY
SETTINGS index_granularity = 1024, min_age_to_force_merge_seconds = 3600,
         min_age_to_force_merge_on_partition_only = 1, ttl_only_drop_parts = 1;

CREATE TABLE IF NOT EXISTS logs.vantrel ON CLUSTER '{cluster}' AS logs.vantrel_local
ENGINE = Distributed('{cluster}', logs, vantrel_local, cityHash64(host));

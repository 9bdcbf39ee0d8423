-- Moves logs.vantrel from the first key (ORDER BY ts) to the fleet's key
-- (ORDER BY (host, ts)) without losing a row, while the daemons go on
-- shipping. Apply once, after schema.sql, as an administrator:
--   clickhouse-client --multiquery < migrate/logs-host-first.sql
-- The client stops at the first statement that fails; every step below is
-- safe to stop at. The database must be Atomic (the default), for the
-- exchange.

-- 1. Nothing to do for a table already sorted by host first.
SELECT throwIf(sorting_key LIKE 'host,%', 'logs.vantrel is sorted by host already: nothing to migrate')
FROM system.tables WHERE database = 'logs' AND name = 'vantrel';

-- 2. The new table, empty, as schema.sql makes it. Refused when an earlier
--    run left logs.vantrel_migrating behind: its rows are not yet copied.
CREATE TABLE logs.vantrel_migrating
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

-- 3. One atomic swap: from here on every post lands in the new table, and
--    the old rows sit in logs.vantrel_migrating. A retried post whose first
--    try reached the old table is stored once more here (the new table has
--    not seen its token): only posts in flight at the swap can repeat.
EXCHANGE TABLES logs.vantrel AND logs.vantrel_migrating;

-- 4. Posts in flight at the swap finish within the daemon's 5 seconds per
--    post; the copy starts after them.
SELECT sleep(3);
SELECT sleep(3);

-- 5. The old rows copied in. No deduplication: two equal blocks of old rows
--    are both kept.
INSERT INTO logs.vantrel (ts, level, log, scope, attrs, host)
SETTINGS insert_deduplicate = 0
SELECT ts, level, log, scope, attrs, host FROM logs.vantrel_migrating;

-- 6. Counted: every old row must be in the new table at least as often as
--    in the old one. Otherwise the script stops here and the old table stays.
SELECT throwIf(count() > 0, 'rows of logs.vantrel_migrating are missing from logs.vantrel: it is kept')
FROM
(
    SELECT cityHash64(ts, level, log, scope, toString(attrs), host) AS h, count() AS c
    FROM logs.vantrel_migrating GROUP BY h
) AS old
LEFT JOIN
(
    SELECT cityHash64(ts, level, log, scope, toString(attrs), host) AS h, count() AS c
    FROM logs.vantrel GROUP BY h
) AS cur ON old.h = cur.h
WHERE cur.c < old.c;

-- 7. Only after the count: the old table goes.
DROP TABLE logs.vantrel_migrating;

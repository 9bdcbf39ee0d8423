-- Views of the whole fleet for operators, over the tables of schema.sql.
-- Load after it, as an administrator (safe to load again):
--   clickhouse-client --multiquery < views.sql
-- The daemons do not use them; bytes freed are those deleted (archiving
-- moves files inside the directory and frees nothing).

-- The last run of every job of every machine, newest queued first.
CREATE VIEW IF NOT EXISTS vantrel.last_runs AS
SELECT host, path, id, state, queued, started, ended, error, deleted_bytes AS bytes_freed
FROM vantrel.runs FINAL
WHERE (host, path) IN (SELECT host, path FROM vantrel.jobs FINAL)
ORDER BY host, path, queued DESC
LIMIT 1 BY host, path;

-- The runs that failed in the last 24 hours, newest first.
CREATE VIEW IF NOT EXISTS vantrel.failed_runs_last_day AS
SELECT host, path, id, queued, started, ended, error
FROM vantrel.runs FINAL
WHERE state = 'failed' AND coalesce(ended, queued) >= now64(6) - INTERVAL 1 DAY
ORDER BY coalesce(ended, queued) DESC;

-- The bytes each machine freed per day (UTC), by the day a run ended.
CREATE VIEW IF NOT EXISTS vantrel.bytes_freed_daily AS
SELECT host, toDate(ended) AS day, sum(deleted_bytes) AS bytes_freed, count() AS runs
FROM vantrel.runs FINAL
WHERE ended IS NOT NULL
GROUP BY host, day
ORDER BY host, day;

-- Enabled jobs that have not begun a sweep for two of their periods, counted
-- from their last sweep or, when later or never swept, their last change.
CREATE VIEW IF NOT EXISTS vantrel.stale_jobs AS
SELECT j.host AS host, j.path AS path, j.period AS period, r.last_started AS last_started
FROM vantrel.jobs AS j FINAL
LEFT JOIN
(
    SELECT host, path, max(started) AS last_started
    FROM vantrel.runs FINAL
    WHERE started IS NOT NULL
    GROUP BY host, path
) AS r ON j.host = r.host AND j.path = r.path
WHERE j.enabled
  AND greatest(coalesce(r.last_started, j.updated_at), j.updated_at)
      < now64(6) - toIntervalSecond(intDiv(2 * j.period, 1000000000))
ORDER BY host, path;

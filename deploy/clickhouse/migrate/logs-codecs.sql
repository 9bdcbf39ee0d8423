-- Gives a logs.vantrel made by an earlier schema.sql the codecs of today's
-- (see README.md, "Bytes per row"). Apply once, after schema.sql (and after
-- logs-host-first.sql where that is still to run), as an administrator:
--   clickhouse-client --multiquery < migrate/logs-codecs.sql
-- Applying it again changes nothing. The codecs of ts and attrs are
-- metadata: new parts are written with them, old parts take them as they
-- merge. log becomes LowCardinality by a mutation that rewrites that one
-- column of every part in the background; the daemons go on shipping and
-- searching meanwhile (system.mutations shows when it is done).
ALTER TABLE logs.vantrel MODIFY COLUMN ts DateTime64(6, 'UTC') CODEC(Delta, ZSTD(3));
ALTER TABLE logs.vantrel MODIFY COLUMN log LowCardinality(String);
ALTER TABLE logs.vantrel MODIFY COLUMN attrs JSON CODEC(ZSTD(3));

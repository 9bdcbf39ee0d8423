"""The cluster schema (deploy/clickhouse/cluster) on the ClickHouse engine in
process, as far as it runs without a cluster: every statement parses, and
the tables each node holds, made without replication, have the columns,
keys and indexes of the single server's tables, so that the daemon's rows
and statements fit both. The ON CLUSTER fan-out, the replication and the
Distributed table itself need a cluster and a Keeper and are not run here."""

import re
import xml.etree.ElementTree as ET

from backends import ROOT, USERS_XML, schema_statements

CLUSTER = ROOT / "deploy" / "clickhouse" / "cluster"

# Each cluster table and the single server's table it must match.
MATCHES = [("vantrel", "jobs", "vantrel", "jobs"),
           ("vantrel", "runs", "vantrel", "runs"),
           ("logs", "vantrel_local", "logs", "vantrel")]


def node_local(stmt):
    """A statement as one node without a cluster runs it: no ON CLUSTER, the
    replicated engines without their Keeper path, the databases prefixed
    with c_ so that they sit beside the single server's. None for the
    Distributed table."""
    if "ENGINE = Distributed(" in stmt:
        return None
    stmt = stmt.replace(" ON CLUSTER '{cluster}'", "")
    stmt = re.sub(r"Replicated(\w*MergeTree)\('[^']*', '\{replica\}'(?:, )?", r"\1(", stmt)
    stmt = re.sub(r"\b(vantrel|logs)\.(?=\w)", r"c_\1.", stmt)
    return re.sub(r"DATABASE IF NOT EXISTS (vantrel|logs)\b", r"DATABASE IF NOT EXISTS c_\1", stmt)


def ask(engine, sql, params=None):
    status, text = engine.post("default", "default", sql + " FORMAT TSV", params)
    assert status == 200, text
    return text


def test_every_statement_parses(clickhouse):
    engine = clickhouse
    stmts = schema_statements(CLUSTER / "schema.sql")
    assert any("ENGINE = Distributed(" in s for s in stmts)
    for s in stmts:
        ask(engine, "SELECT formatQuery({q:String})", {"q": s})


def test_node_tables_are_the_single_servers(clickhouse):
    engine = clickhouse
    for s in schema_statements(CLUSTER / "schema.sql"):
        local = node_local(s)
        if local is not None:
            ask(engine, local)
    for cdb, ctab, db, tab in MATCHES:
        def shape(d, t):
            return [ask(engine, "SELECT name, type, default_expression, compression_codec FROM system.columns "
                                f"WHERE database = '{d}' AND table = '{t}' ORDER BY position"),
                    ask(engine, f"SELECT sorting_key, partition_key, engine FROM system.tables "
                                f"WHERE database = '{d}' AND name = '{t}'"),
                    ask(engine, "SELECT name, type_full, expr, granularity FROM system.data_skipping_indices "
                                f"WHERE database = '{d}' AND table = '{t}' ORDER BY name")]
        assert shape("c_" + cdb, ctab) == shape(db, tab), (cdb, ctab)


def test_cluster_users_keep_every_setting_and_right():
    single, cluster = ET.parse(USERS_XML).getroot(), ET.parse(CLUSTER / "users.d" / "vantrel.xml").getroot()
    for profile in single.find("profiles"):
        mine = {s.tag: s.text for s in cluster.find("profiles").find(profile.tag)}
        assert {s.tag: s.text for s in profile}.items() <= mine.items(), profile.tag
    for user in single.find("users"):
        theirs = cluster.find("users").find(user.tag)
        assert {q.text for q in user.find("grants")} <= {q.text for q in theirs.find("grants")}, user.tag
        for key in ("password_sha256_hex", "profile"):
            assert ET.tostring(user.find(key)) == ET.tostring(theirs.find(key)), (user.tag, key)

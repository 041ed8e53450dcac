"""Cores on a PostgreSQL store (Core.open("postgresql://...")), what is
particular to PostgreSQL: URLs and key/value strings, refused schemas, clear
errors for a server that is away, a connection terminated or lost, a server
restart. What every database store does alike is in test_stores.py. A server
of the tests' own (conftest pg_server); stored rows are checked with psql."""

import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import dovek_native
from conftest import SKILL_WRITER, cmd
from stores import (NOT_UTF8, PostgresStore, check_not_utf8_record, check_turns, messages,
                    run_children, store_good_and_bad, turn)


def schema_of(url: str) -> str:
    return url.split("schema=")[1].split("&")[0]


def test_key_value_strings_open_the_same_store(pg_server, pg_url):
    dovek_native.Core.open(pg_url).handle_json(cmd(type="save_skill", skill=SKILL_WRITER))
    core = dovek_native.Core.open(f"host='{pg_server.root}' user=dovek dbname=postgres "
                                  f"schema={schema_of(pg_url)}")
    assert json.loads(core.read_json("skill", "writer"))["name"] == "Writer"


@pytest.mark.parametrize("query, text", [
    ("schema=Bad-Name", "bad store URL: schema must be a plain lower-case identifier"),
    ("lock_timeout_ms=-1", "bad store URL: lock_timeout_ms must be a whole number"),
    ("statement_timeout_ms=x", "bad store URL: statement_timeout_ms must be a whole number"),
    ("schema", "bad store URL: option `schema` has no value"),
])
def test_bad_options(query, text):
    with pytest.raises(RuntimeError) as e:
        dovek_native.Core.open(f"postgresql:///db?{query}")
    assert str(e.value).startswith(text)


@pytest.mark.parametrize("url", [
    "postgresql://me:Sekr3t@/postgres?host={nowhere}",
    "postgres:///postgres?host={nowhere}&password=Sekr3t&connect_timeout=2",
    "postgresql://me:Sekr3t@127.0.0.1:1/postgres?connect_timeout=2",
])
def test_unreachable_server_fails_at_open_without_showing_the_password(url, tmp_path):
    url = url.format(nowhere=tmp_path)
    with pytest.raises(RuntimeError) as e:
        dovek_native.Core.open(url)
    message = str(e.value)
    assert message.startswith("open store postgres") and "store unreachable: " in message
    assert "Sekr3t" not in message


@pytest.mark.parametrize("password", ["Hunt/er2pw", "Hunt?er2pw", "Qx7/kZp?Wv9=", "Jq4@Rt8/Yu2",
                                      "Mn3?Bv6@Kl1", "9/Wk5?sslmode=Lm7", "Zq2/Rt4%Pw6@"])
@pytest.mark.parametrize("escaped", [False, True])
def test_a_password_with_reserved_characters_never_shows(password, escaped):
    """Raw, the URL is refused as malformed; %-escaped, it is taken (and the
    server is away). No piece of the password shows either way."""
    written = urllib.parse.quote(password, safe="") if escaped else password
    with pytest.raises(RuntimeError) as e:
        dovek_native.Core.open(f"postgresql://dovek:{written}@127.0.0.1:1/agent?connect_timeout=2")
    message = str(e.value)
    expected = "store unreachable" if escaped else "bad store URL: malformed before its last `@`"
    assert expected in message
    for piece in re.findall(r"[A-Za-z0-9]+", password):
        assert piece not in message


@pytest.fixture(scope="module")
def sql_ascii(pg_server) -> str:
    """A database of the server's whose text columns take any bytes
    (encoding SQL_ASCII): there another program can store text that is not
    UTF-8. (A UTF8 database refuses such text from every client.)"""
    pg_server.psql("CREATE DATABASE sql_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' "
                   "TEMPLATE template0")
    return "sql_ascii"


@pytest.mark.parametrize("kind, table, column, key, text", NOT_UTF8, ids=[c[0] for c in NOT_UTF8])
def test_stored_text_that_is_not_utf8_fails_naming_its_record(kind, table, column, key, text,
                                                              pg_server, pg_url, sql_ascii):
    url = pg_url.replace("postgresql:///postgres?", f"postgresql:///{sql_ascii}?")
    store_good_and_bad(dovek_native.Core.open(url))
    literal = "E'" + "".join(f"\\x{b:02x}" for b in text) + "'"
    pg_server.psql(f"UPDATE {schema_of(url)}.{table} SET {column} = {literal} WHERE {key} = 'bad'",
                   database=sql_ascii)
    check_not_utf8_record(dovek_native.Core.open(url), kind)


def test_refused_schemas_are_left_unchanged(pg_server, pg_url):
    s = schema_of(pg_url)
    pg_server.psql(f"CREATE SCHEMA {s}; CREATE TABLE {s}.mine(x int)")
    with pytest.raises(RuntimeError, match=f"schema `{s}` holds tables of another application$"):
        dovek_native.Core.open(pg_url)
    assert pg_server.psql(f"SELECT tablename FROM pg_tables WHERE schemaname = '{s}'").split() == ["mine"]
    newer = pg_url.replace(s, s + "n")
    dovek_native.Core.open(newer)
    pg_server.psql(f"UPDATE {s}n.meta SET version = 99")
    with pytest.raises(RuntimeError, match=f"schema `{s}n` is at version 99, newer than this build"):
        dovek_native.Core.open(newer)
    assert pg_server.psql(f"SELECT version FROM {s}n.meta").strip() == "99"


@pytest.mark.parametrize("schema", ["user", "select", "order"])
def test_a_schema_named_by_a_reserved_word(schema, pg_server):
    url = pg_server.url(schema)
    dovek_native.Core.open(url).handle_json(cmd(type="save_skill", skill=SKILL_WRITER))
    core = dovek_native.Core.open(url)  # the schema is there: its version is read
    assert json.loads(core.read_json("skill", "writer"))["name"] == "Writer"
    assert pg_server.psql(f'SELECT count(*) FROM "{schema}".skills').strip() == "1"


MISSING_LIBPQ = """
import sys, dovek_native
try:
    dovek_native.Core.open(sys.argv[1])
except RuntimeError as e:
    print(e)
print(dovek_native.Core().handle_json('{"type":"switch_model","model":{"provider":{"id":"p"},"id":"m"}}'))
print(dovek_native.Core.open(sys.argv[2]).model_json())
"""


def test_without_libpq_the_module_serves_other_cores(tmp_path):
    env = dict(os.environ, DOVEK_LIBPQ=str(tmp_path / "libpq.so.5"))
    out = run_children(MISSING_LIBPQ, "postgresql:///db", f"sqlite:///{tmp_path}/a.db", count=1,
                       env=env)[0].splitlines()
    assert out[0].startswith("open store postgresql:///db: PostgreSQL's client library could not be loaded")
    assert "apt-get install libpq5" in out[0]
    assert out[1].startswith('{"type":"model_switched"')
    assert out[2] == '{"provider":{"id":"openai"},"id":"gpt-5.5"}'


def test_a_terminated_connection_is_replaced_between_commands(pg_server, pg_url):
    core = dovek_native.Core.open(pg_url + "&application_name=victim")
    turn(core, "s", "one")
    for _ in range(2):
        assert pg_server.psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE application_name = 'victim'").strip() == "1"
        turn(core, "s", "again")
    assert len(check_turns(messages(pg_url, "s"))) == 3


def test_a_connection_lost_during_a_command_fails_that_command_alone(pg_server, pg_url):
    core = dovek_native.Core.open(pg_url + "&application_name=cut&lock_timeout_ms=0")
    turn(core, "s", "one")
    outcome = []
    with PostgresStore(pg_server, pg_url).held(30):
        blocked = threading.Thread(target=lambda: outcome.append(outcome_of(core, "s", "cut off")))
        blocked.start()
        deadline = time.monotonic() + 30
        while pg_server.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cut' "
                             "AND wait_event_type = 'Lock'").strip() != "1":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        pg_server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'cut'")
        blocked.join(timeout=60)
    assert outcome[0].startswith("error: store connection lost: terminating connection")
    turn(core, "s", "two")
    assert [m[1] for m in messages(pg_url, "s")[0::2]] == ["one", "two"]


def outcome_of(core, session, message):
    try:
        return turn(core, session, message)
    except RuntimeError as e:
        return f"error: {e}"


RESTARTED = """
import json, os, sys, time, dovek_native
core = dovek_native.Core.open(sys.argv[1])
print("ready", flush=True)
done, deadline = 0, time.monotonic() + 90
while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
    message = f"p{sys.argv[3]} turn {done}"
    try:
        core.handle_json(json.dumps({"type": "chat_turn", "session_id": "s", "message": message,
                                     "assigned_skills": []}))
    except RuntimeError as e:
        assert str(e).startswith(("store connection lost", "store unreachable")), str(e)
        print("failed", flush=True)
        time.sleep(0.02)
        continue
    print(message, flush=True)
    done += 1
"""


def test_server_restart_while_two_processes_take_turns(pg_server, pg_url, tmp_path):
    """Every turn that returned is stored, and both processes go on after
    the restart (the commands caught in it fail with a clear error)."""
    dovek_native.Core.open(pg_url)  # the schema, before the writers start
    stop = tmp_path / "stop"
    procs = [subprocess.Popen([sys.executable, "-c", RESTARTED, pg_url, str(stop), str(p)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for p in range(2)]
    lines = [[] for _ in procs]

    def read(proc, out):
        for line in proc.stdout:
            out.append(line.strip())

    readers = [threading.Thread(target=read, args=(p, out), daemon=True) for p, out in zip(procs, lines)]
    for r in readers:
        r.start()

    def wait_for_turns(k, since):
        deadline = time.monotonic() + 60
        while min(len(out) - n for out, n in zip(lines, since)) < k and time.monotonic() < deadline:
            assert all(p.poll() is None for p in procs), [p.stderr.read() for p in procs]
            time.sleep(0.01)

    wait_for_turns(10, [0, 0])
    pg_server.restart()
    wait_for_turns(10, [len(out) for out in lines])
    stop.touch()
    for p, r in zip(procs, readers):
        assert p.wait(timeout=60) == 0, p.stderr.read()
        r.join(timeout=60)
    returned = [line for out in lines for line in out if "turn" in line]
    stored = check_turns(messages(pg_url, "s"))
    assert set(returned) <= set(stored)
    for out in lines:  # each went on after the restart
        assert "turn" in out[-1]

"""Cores on a PostgreSQL store (Core.open("postgresql://...")): the same
responses as in memory, records shared by cores and processes, atomic
commands, several processes on one session, clear errors for a server that is
away, busy or restarting. A server of the tests' own (conftest pg_server);
stored rows are checked with psql."""

import json
import os
import random
import re
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import dovek_native
from conftest import SKILL_WRITER, cmd
from test_durable import (KINDS, NOT_UTF8, check_not_utf8_record, check_turns, command_mix,
                          outcome, records, store_good_and_bad, turn)


def schema_of(url: str) -> str:
    return url.split("schema=")[1].split("&")[0]


def count(server, url, table) -> int:
    return int(server.psql(f"SELECT count(*) FROM {schema_of(url)}.{table}"))


def messages(url, session):
    stored = json.loads(dovek_native.Core.open(url).read_json("session", session))
    return [(m["role"], m["content"]) for m in stored["messages"]] if stored else []


def run_children(script, *args, count, timeout=120, env=None):
    procs = [subprocess.Popen([sys.executable, "-c", script, *map(str, args), str(i)],
                              env=env or dict(os.environ), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for i in range(count)]
    results = [p.communicate(timeout=timeout) for p in procs]
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0, out + err
    return [out for out, _ in results]


def test_responses_match_memory_across_connections_reopen_and_reset(pg_url):
    memory = dovek_native.Core()
    rng = random.Random(11)
    for round_ in range(3):
        stored = [dovek_native.Core.open(pg_url) for _ in range(2)]  # new connections
        for text in command_mix(rng, 150):
            assert outcome(rng.choice(stored), text) == outcome(memory, text)
        assert records(stored[0]) == records(stored[1]) == records(memory)
        if round_ == 1:
            rng.choice(stored).reset()
            memory.reset()


def test_key_value_strings_open_the_same_store(pg_server, pg_url):
    dovek_native.Core.open(pg_url).handle_json(cmd(type="save_skill", skill=SKILL_WRITER))
    core = dovek_native.Core.open(f"host='{pg_server.root}' user=dovek dbname=postgres "
                                  f"schema={schema_of(pg_url)}")
    assert json.loads(core.read_json("skill", "writer"))["name"] == "Writer"


def test_reset_empties_every_table(pg_server, pg_url):
    a, b = dovek_native.Core.open(pg_url), dovek_native.Core.open(pg_url)
    a.handle_json(cmd(type="save_skill", skill=SKILL_WRITER))
    a.handle_json(cmd(type="save_profile", profile={"provider": {"id": "p"}, "secret": {"key": "K"}}))
    a.handle_json(cmd(type="start_run", task={"id": "t", "title": "T"}, run_id="r", session_id="s"))
    assert "Writes prose" in turn(b, "s", "use @writer")
    b.reset()
    assert records(a) == records(b) == records(dovek_native.Core())
    for table in ("skills", "sessions", "messages", "tasks", "runs", "profiles"):
        assert count(pg_server, pg_url, table) == 0, table
    assert "unknown mentioned skill: writer" in turn(a, "s", "use @writer")


@pytest.mark.parametrize("table, when, command, unchanged", [
    ("messages", "NEW.role = 1", cmd(type="chat_turn", session_id="s", message="m", assigned_skills=[]),
     ["sessions", "messages"]),
    ("runs", "true", cmd(type="start_run", task={"id": "t", "title": "T"}, run_id="r", session_id="s"),
     ["tasks", "runs"]),
    ("models", "true", cmd(type="switch_model", model={"provider": {"id": "p"}, "id": "m"}), ["models"]),
    ("skills", "true", cmd(type="save_skill", skill=SKILL_WRITER), ["skills", "counters"]),
])
def test_failed_command_changes_nothing(table, when, command, unchanged, pg_server, pg_url):
    """The command's last write fails (a trigger refuses it): the writes
    before it are rolled back too, and the core keeps working."""
    core = dovek_native.Core.open(pg_url)
    s = schema_of(pg_url)
    snapshot = lambda: [pg_server.psql(f"SELECT * FROM {s}.{t} ORDER BY 1") for t in unchanged]
    before = snapshot()
    pg_server.psql(f"CREATE FUNCTION {s}.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                   f"$$BEGIN RAISE EXCEPTION 'refused'; END$$; CREATE TRIGGER refuse BEFORE INSERT "
                   f"ON {s}.{table} FOR EACH ROW WHEN ({when}) EXECUTE FUNCTION {s}.refuse()")
    for _ in range(2):  # the core is not poisoned by the failure
        with pytest.raises(RuntimeError, match="^store error: refused$"):
            core.handle_json(command)
        assert snapshot() == before
    pg_server.psql(f"DROP TRIGGER refuse ON {s}.{table}")
    core.handle_json(command)
    assert snapshot() != before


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


def hold_lock(server, url, seconds):
    """A psql session that holds the messages table locked for `seconds`;
    returns once the lock is taken."""
    s = schema_of(url)
    psql = subprocess.Popen(
        [os.path.join(server.bin, "psql"), "-X", "-q", "-h", server.root, "-U", "dovek", "-d", "postgres"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    psql.stdin.write(f"BEGIN; LOCK TABLE {s}.messages; \\echo locked\nSELECT pg_sleep({seconds}); COMMIT;\n")
    psql.stdin.flush()
    assert psql.stdout.readline().strip() == "locked"
    return psql


@pytest.mark.parametrize("options, error", [
    ("lock_timeout_ms=100", r"^store busy: a record stayed locked by another connection for over 100 ms"),
    ("lock_timeout_ms=0&statement_timeout_ms=100", r"^store timeout: a statement ran past statement_timeout_ms=100$"),
])
def test_busy_store_fails_clearly_and_recovers(options, error, pg_server, pg_url):
    core = dovek_native.Core.open(pg_url + "&" + options)
    turn(core, "s", "first")
    psql = hold_lock(pg_server, pg_url, 3)
    try:
        with pytest.raises(RuntimeError, match=error):
            turn(core, "s", "blocked")
    finally:
        psql.stdin.close()
        psql.wait(timeout=60)
    turn(core, "s", "second")
    assert [m[1] for m in messages(pg_url, "s")[0::2]] == ["first", "second"]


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
    psql = hold_lock(pg_server, pg_url, 30)
    outcome = []
    blocked = threading.Thread(target=lambda: outcome.append(outcome_of(core, "s", "cut off")))
    blocked.start()
    try:
        deadline = time.monotonic() + 30
        while pg_server.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cut' "
                             "AND wait_event_type = 'Lock'").strip() != "1":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        pg_server.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'cut'")
        blocked.join(timeout=60)
    finally:
        psql.stdin.close()
        psql.wait(timeout=60)
    assert outcome[0].startswith("error: store connection lost: terminating connection")
    turn(core, "s", "two")
    assert [m[1] for m in messages(pg_url, "s")[0::2]] == ["one", "two"]


def outcome_of(core, session, message):
    try:
        return turn(core, session, message)
    except RuntimeError as e:
        return f"error: {e}"


TURNS = """
import json, sys, dovek_native
core = dovek_native.Core.open(sys.argv[1])
for i in range(int(sys.argv[2])):
    core.handle_json(json.dumps({"type": "chat_turn", "session_id": f"shared{i % 2}",
                                 "message": f"p{sys.argv[3]} turn {i}", "assigned_skills": []}))
    if i % 10 == 0:
        skill = {"id": f"s{sys.argv[3]}-{i}", "name": "n", "source": "user", "read_only": False,
                 "content": "c", "suggested_tools": []}
        core.handle_json(json.dumps({"type": "save_skill", "skill": skill}))
print("ok")
"""


def test_processes_taking_turns_lose_no_message(pg_server, pg_url):
    n, procs = 60, 4
    run_children(TURNS, pg_url, n, count=procs)
    users = check_turns(messages(pg_url, "shared0")) + check_turns(messages(pg_url, "shared1"))
    assert sorted(users) == sorted(f"p{p} turn {i}" for p in range(procs) for i in range(n))
    for p in range(procs):  # each process's turns on a session in its own order
        for s in range(2):
            mine = [u for u in check_turns(messages(pg_url, f"shared{s}")) if u.startswith(f"p{p} ")]
            assert mine == [f"p{p} turn {i}" for i in range(s, n, 2)]
    assert count(pg_server, pg_url, "skills") == procs * ((n + 9) // 10)
    catalog = json.loads(dovek_native.Core.open(pg_url).read_json("skill"))
    assert len(catalog) == procs * ((n + 9) // 10)


RACING = """
import json, os, sys, dovek_native
url, mode, stop = sys.argv[1], sys.argv[2], sys.argv[3]
core = dovek_native.Core.open(url)
def do(**command):
    return core.handle_json(json.dumps(command))
task = {"id": mode, "title": "T"}  # a task of each process's own
if mode == "start_run":  # each start_run read back at once: its session must show
    for i in range(150):
        run = f"r{i % 2}"
        do(type="start_run", task=task, run_id=run, session_id=f"s{i}")
        stored = json.loads(core.read_json("run", run))
        assert stored["session_id"] == f"s{i}", (i, stored)
elif mode == "reset":
    for i in range(400):
        core.reset()
else:  # run_task on the same runs until the other is done
    do(type="run_task", run_id="r0", task=task, message="m", assigned_skills=[])
    print("running", flush=True)
    for i in range(3000):
        if os.path.exists(stop):
            break
        do(type="run_task", run_id=f"r{i % 2}", task=task, message="m", assigned_skills=[])
        if i % 3 == 0:
            do(type="chat_turn", session_id="c", message="m", assigned_skills=[])
print("ok", flush=True)
"""


@pytest.mark.parametrize("mode", ["start_run", "reset"])
def test_commands_beside_run_task_in_another_process(mode, pg_url, tmp_path):
    """start_run's run is never written back older by a run_task that read
    it before; a reset neither deadlocks with run_task nor makes it fail."""
    dovek_native.Core.open(pg_url)  # the schema, before the children start
    stop = tmp_path / "stop"
    runner = subprocess.Popen([sys.executable, "-c", RACING, pg_url, "run_task", str(stop)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert runner.stdout.readline() == "running\n"
        racer = subprocess.run([sys.executable, "-c", RACING, pg_url, mode, str(stop)],
                               capture_output=True, text=True, timeout=180)
        assert racer.stdout.strip() == "ok", racer.stderr
    finally:
        stop.touch()
        out, err = runner.communicate(timeout=180)
    assert out == "ok\n", err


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


FORK = """
import json, os, sys, dovek_native
core = dovek_native.Core.open(sys.argv[1])
def turn(m):
    core.handle_json(json.dumps({"type": "chat_turn", "session_id": "s", "message": m, "assigned_skills": []}))
turn("parent 0")
pid = os.fork()
if pid == 0:
    for i in range(20):
        turn(f"child {i}")
    os._exit(0)
for i in range(1, 21):
    turn(f"parent {i}")
_, status = os.waitpid(pid, 0)
print("ok" if status == 0 else f"child status {status}")
"""


def test_fork_child_uses_a_fresh_connection(pg_url):
    assert run_children(FORK, pg_url, count=1)[0].strip() == "ok"
    assert len(check_turns(messages(pg_url, "s"))) == 41

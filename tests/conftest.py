"""Fixtures shared by the tests: throw-away database servers, started on first use."""

from __future__ import annotations

import secrets
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))

import databases  # noqa: E402  (scripts/databases.py)


@pytest.fixture(scope="session")
def servers():
    """A PostgreSQL and a MariaDB server of this test run, by kind; stopped at its end."""
    started = databases.start_all()
    try:
        yield {s.kind: s for s in started}
    finally:
        for s in started:
            s.stop()


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def database(request, tmp_path):
    """A new empty database of each kind: its kind, its URL, and its server (None for SQLite)."""
    if request.param == "sqlite":
        return Database("sqlite", f"sqlite://{tmp_path}/state.db?mode=rwc", None, tmp_path / "state.db")
    server = request.getfixturevalue("servers")[request.param]
    name = "t_" + secrets.token_hex(8)
    server.create_database(name)
    return Database(request.param, server.url(name), server, name)


class Database:
    def __init__(self, kind, url, server, name):
        self.kind, self.url, self.server, self.name = kind, url, server, name

    def __repr__(self) -> str:
        return f"Database({self.kind}, {databases.shown(self.url)})"

    def rows(self) -> list[tuple[str, str, str, str, str | None]]:
        """The table as the database holds it: (id, actor, actor_key, version, state), bytes as hex."""
        if self.kind == "sqlite":
            import sqlite3

            with sqlite3.connect(self.name) as c:
                got = c.execute("SELECT id, actor, actor_key, version, state FROM tavox_records").fetchall()
            return sorted((i.hex(), a, k, v.hex(), None if s is None else s.hex()) for i, a, k, v, s in got)
        # Every column as hex, so that no text can break the client's lines.
        if self.kind == "postgres":
            sql = ("SELECT encode(id, 'hex'), encode(convert_to(actor, 'UTF8'), 'hex'), "
                   "encode(convert_to(actor_key, 'UTF8'), 'hex'), encode(version, 'hex'), "
                   "coalesce(encode(state, 'hex'), 'NULL') FROM tavox_records")
        else:
            sql = ("SELECT LOWER(HEX(id)), LOWER(HEX(actor)), LOWER(HEX(actor_key)), LOWER(HEX(version)), "
                   "IFNULL(LOWER(HEX(state)), 'NULL') FROM tavox_records")
        out = self.server.admin(sql + ";\n", database=self.name)
        rows = [line.split("\t" if self.kind == "mysql" else "|") for line in out.splitlines() if line]
        return sorted((i, bytes.fromhex(a).decode(), bytes.fromhex(k).decode(), v, None if s == "NULL" else s)
                      for i, a, k, v, s in rows)

    def admin(self, sql: str) -> str:
        if self.kind == "sqlite":
            import sqlite3

            with sqlite3.connect(self.name) as c:
                return "\n".join("|".join(map(str, r)) for r in c.execute(sql).fetchall())
        return self.server.admin(sql, database=self.name)

    def connections(self) -> int:
        """How many sessions the server has open on this database (not the administrator's own)."""
        if self.kind == "postgres":
            sql = f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{self.name}' AND pid <> pg_backend_pid();\n"
        else:
            sql = (f"SELECT count(*) FROM information_schema.processlist WHERE db = '{self.name}' "
                   "AND id <> CONNECTION_ID();\n")
        return int(self.server.admin(sql).strip())

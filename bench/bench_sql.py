"""Durable saves per second and their 99th-percentile latency through the SQL store, in SQLite,
PostgreSQL and MariaDB, with 1 and 64 concurrent writers on one event loop, beside two baselines
measured in the same run:

- what a Python program would otherwise write: the same conditional upsert (update if lower, else
  insert, else read the version kept) from asyncio through aiosqlite (one connection), asyncpg and
  asyncmy (pools of ten connections, as the store keeps);
- the same upserts issued directly through each C client (bench_store --direct, with the threads and
  connections the store works with).

Each side's best of two rounds taken in turn is kept. The servers are throw-away ones on tmpfs,
without flushes to disk, so that the figures measure the clients rather than this machine's disk,
and every client reaches them over plain TCP, so that none pays for TLS the others do not.

One writer waits for every answer to cross from the store's thread to the event loop, so the run
also prints the rate of asyncio's own hand-off of a call to another thread and back, with nothing
done there: what that crossing costs made the plain way, beside a direct client that makes none.

    python bench/bench_sql.py [SECONDS [KIND...]]     (KIND: sqlite, postgres, mysql; all by default)

The asyncio drivers are bench-only dependencies: `make bench` installs them.
"""

from __future__ import annotations

import asyncio
import hashlib
import queue
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Awaitable, Callable
from urllib.parse import unquote, urlsplit

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "scripts"))

import databases  # noqa: E402

from tavox import SQL  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
KINDS = sys.argv[2:] or ["sqlite", "postgres", "mysql"]
KEYS_PER_WRITER = 50
STATE = b"\x5a" * 200
ROUNDS = 2


def version(n: int) -> bytes:
    return n.to_bytes(32, "big")


async def made(url: str) -> None:
    """The store makes its table on entering."""
    async with SQL(url):
        pass


def empty(kind: str, url: str, server) -> None:
    """The table without rows, as each run starts (bench_store --direct empties it too)."""
    asyncio.run(made(url))
    if kind == "sqlite":
        import sqlite3

        with sqlite3.connect(url.removeprefix("sqlite://").split("?")[0]) as c:
            c.execute("DELETE FROM tavox_records")
    else:
        server.admin("DELETE FROM tavox_records;\n", database=url.split("?")[0].rsplit("/", 1)[1])


Save = Callable[[str, str, bytes, bytes], Awaitable[None]]


async def writing(save: Save, writers: int) -> tuple[float, float]:
    """Saves a second and their p99 in ms: `writers` tasks, each saving its own keys in turn."""
    measuring = stop = False
    latencies: list[float] = []

    async def writer(w: int) -> None:
        n = 0
        while not stop:
            n += 1
            start = time.perf_counter()
            await save("bench", f"w{w}-k{n % KEYS_PER_WRITER}", version(n), STATE)
            if measuring:
                latencies.append(time.perf_counter() - start)

    tasks = [asyncio.create_task(writer(w)) for w in range(writers)]
    await asyncio.sleep(SECONDS / 3)
    measuring, began = True, time.perf_counter()
    await asyncio.sleep(SECONDS)
    measuring, elapsed = False, time.perf_counter() - began
    stop = True
    await asyncio.gather(*tasks)
    if not latencies:
        return 0.0, 0.0
    latencies.sort()
    return len(latencies) / elapsed, latencies[len(latencies) * 99 // 100] * 1000


async def through_sql(url: str, writers: int) -> tuple[float, float]:
    async with SQL(url) as store:
        return await writing(store.save, writers)


# ---- What a Python program would otherwise write: the store's statements, from asyncio.

UPDATE = "UPDATE tavox_records SET version = ?, state = ? WHERE id = ? AND version < ?"
INSERT = "INSERT INTO tavox_records (id, actor, actor_key, version, state) VALUES (?, ?, ?, ?, ?)"
SELECT = "SELECT version FROM tavox_records WHERE id = ?"


def record_id(actor: str, key: str) -> bytes:
    """The row of (actor, key), as the store finds it."""
    a = actor.encode()
    return hashlib.blake2b(len(a).to_bytes(8, "big") + a + key.encode(), digest_size=32).digest()


async def through_aiosqlite(url: str, writers: int) -> tuple[float, float]:
    import aiosqlite

    path = url.removeprefix("sqlite://").split("?")[0]
    # Each statement on its own, as the store runs them (no implicit transaction).
    async with aiosqlite.connect(path, isolation_level=None) as db:
        await db.execute("PRAGMA journal_mode = WAL")

        async def save(actor: str, key: str, v: bytes, state: bytes) -> None:
            row = record_id(actor, key)
            while True:
                async with db.execute(UPDATE, (v, state, row, v)) as cursor:
                    if cursor.rowcount > 0:
                        return
                try:
                    await db.execute(INSERT, (row, actor, key, v, state))
                    return
                except aiosqlite.IntegrityError:
                    async with db.execute(SELECT, (row,)) as cursor:
                        kept = await cursor.fetchone()
                    if kept is not None and kept[0] >= v:
                        return

        return await writing(save, writers)


async def through_asyncpg(url: str, writers: int) -> tuple[float, float]:
    import asyncpg

    def numbered(text: str) -> str:
        parts = text.split("?")
        return parts[0] + "".join(f"${i}{p}" for i, p in enumerate(parts[1:], 1))

    update, insert, select = numbered(UPDATE), numbered(INSERT), numbered(SELECT)
    async def kept_as_it_is(_connection: asyncpg.Connection) -> None:
        """The statements leave nothing in a session: no reset query (a round trip) on each release."""

    pool = await asyncpg.create_pool(url.split("?")[0], min_size=10, max_size=10, ssl=False, reset=kept_as_it_is)
    try:
        async def save(actor: str, key: str, v: bytes, state: bytes) -> None:
            row = record_id(actor, key)
            async with pool.acquire() as c:
                while True:
                    if await c.execute(update, v, state, row, v) != "UPDATE 0":
                        return
                    try:
                        await c.execute(insert, row, actor, key, v, state)
                        return
                    except asyncpg.UniqueViolationError:
                        kept = await c.fetchval(select, row)
                        if kept is not None and kept >= v:
                            return

        return await writing(save, writers)
    finally:
        await pool.close()


async def through_asyncmy(url: str, writers: int) -> tuple[float, float]:
    import asyncmy
    from asyncmy.errors import IntegrityError

    u = urlsplit(url)
    pool = await asyncmy.create_pool(host=u.hostname, port=u.port, user=unquote(u.username), password=unquote(u.password),
                                     db=unquote(u.path.lstrip("/")), minsize=10, maxsize=10, autocommit=True)
    update, insert, select = (t.replace("?", "%s") for t in (UPDATE, INSERT, SELECT))
    try:
        async def save(actor: str, key: str, v: bytes, state: bytes) -> None:
            row = record_id(actor, key)
            async with pool.acquire() as c, c.cursor() as cursor:
                while True:
                    if await cursor.execute(update, (v, state, row, v)) > 0:
                        return
                    try:
                        await cursor.execute(insert, (row, actor, key, v, state))
                        return
                    except IntegrityError:
                        await cursor.execute(select, (row,))
                        kept = await cursor.fetchone()
                        if kept is not None and kept[0] >= v:
                            return

        return await writing(save, writers)
    finally:
        pool.close()
        await pool.wait_closed()


DRIVERS = {"sqlite": ("aiosqlite", through_aiosqlite), "postgres": ("asyncpg", through_asyncpg),
           "mysql": ("asyncmy", through_asyncmy)}


async def handed_over() -> float:
    """Calls a second, one at a time, that a thread answers at once through call_soon_threadsafe."""
    loop = asyncio.get_running_loop()
    calls: queue.SimpleQueue[asyncio.Future[None] | None] = queue.SimpleQueue()

    def worker() -> None:
        while (call := calls.get()) is not None:
            loop.call_soon_threadsafe(call.set_result, None)

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        n, began = 0, time.perf_counter()
        while time.perf_counter() - began < SECONDS:
            call = loop.create_future()
            calls.put(call)
            await call
            n += 1
        return n / (time.perf_counter() - began)
    finally:
        calls.put(None)
        thread.join()


def direct(binary: Path, kind: str, url: str) -> dict[int, tuple[float, float]]:
    run = subprocess.run([str(binary), "--direct", f"--seconds={SECONDS}", f"{kind}={url}"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"bench_sql: bench_store --direct {kind} failed ({run.returncode}): {run.stderr.strip()}")
    out = run.stdout
    figures = {}
    for line in out.splitlines():
        _, _, writers, per_second, p99 = line.split()
        figures[int(writers)] = (float(per_second), float(p99))
    return figures


def best(figures: dict[int, tuple[float, float]], writers: int, new: tuple[float, float]) -> None:
    if new[0] > figures.get(writers, (0.0, 0.0))[0]:
        figures[writers] = new


def main() -> None:
    binary = root / "build" / "bench" / "bench" / "bench_store"
    if not binary.exists():
        sys.exit(f"bench_sql: {binary} is missing; `make bench` builds it")
    servers = databases.start_all() if KINDS != ["sqlite"] else []
    folder = Path(tempfile.mkdtemp(prefix="tavox-bench-sql-", dir="/dev/shm" if Path("/dev/shm").is_dir() else None))
    try:
        urls = {"sqlite": f"sqlite://{folder}/bench.db?mode=rwc"}
        by_kind = {s.kind: s for s in servers}
        for server in servers:
            name = "bench_" + secrets.token_hex(4)
            server.create_database(name)
            # Plain TCP for every client (the C clients and the store would use TLS when the server offers it).
            urls[server.kind] = server.url(name, query="sslmode=disable" if server.kind == "postgres" else "ssl-mode=DISABLED")
        for kind in KINDS:
            driver, through_driver = DRIVERS[kind]
            best_direct: dict[int, tuple[float, float]] = {}
            best_sql: dict[int, tuple[float, float]] = {}
            best_driver: dict[int, tuple[float, float]] = {}
            for _ in range(ROUNDS):
                for writers, figures in direct(binary, kind, urls[kind]).items():
                    best(best_direct, writers, figures)
                for writers in (1, 64):
                    empty(kind, urls[kind], by_kind.get(kind))
                    best(best_sql, writers, asyncio.run(through_sql(urls[kind], writers)))
                    empty(kind, urls[kind], by_kind.get(kind))
                    best(best_driver, writers, asyncio.run(through_driver(urls[kind], writers)))
            for writers in (1, 64):
                (ours, ours_p99), (py, py_p99), (base, base_p99) = best_sql[writers], best_driver[writers], best_direct[writers]
                print(f"SQL store {kind:8} writers {writers:2}: tavox.SQL {ours:8.0f} saves/s p99 {ours_p99:6.2f} ms | "
                      f"{driver} {py:8.0f} saves/s p99 {py_p99:6.2f} ms | ratio {ours / py:.2f} | "
                      f"direct C client {base:8.0f} saves/s p99 {base_p99:6.2f} ms | ratio {ours / base:.2f}", flush=True)
        print(f"asyncio hand-off to a thread and back, one at a time: {asyncio.run(handed_over()):8.0f} calls/s",
              flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Durable saves per second and their 99th-percentile latency through the SQL store, in SQLite,
PostgreSQL and MariaDB, with 1 and 64 concurrent writers on one event loop, beside the same
conditional upserts issued directly through each C client in the same run (bench_store --direct,
with the threads and connections the store works with). Each side's best of two rounds taken in
turn is kept. The servers are throw-away ones on tmpfs, without flushes to disk, so that the
figures measure the store rather than this machine's disk.

One writer waits for every answer to cross from the store's thread to the event loop, so the run
also prints the rate of asyncio's own hand-off of a call to another thread and back, with nothing
done there: what that crossing costs made the plain way, beside a direct client that makes none.

    python bench/bench_sql.py [SECONDS [KIND...]]     (KIND: sqlite, postgres, mysql; all by default)
"""

from __future__ import annotations

import asyncio
import queue
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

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
        server.admin("DELETE FROM tavox_records;\n", database=url.rsplit("/", 1)[1])


async def through_sql(url: str, writers: int) -> tuple[float, float]:
    async with SQL(url) as store:
        measuring = stop = False
        latencies: list[float] = []

        async def writer(w: int) -> None:
            n = 0
            while not stop:
                n += 1
                start = time.perf_counter()
                await store.save("bench", f"w{w}-k{n % KEYS_PER_WRITER}", version(n), STATE)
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
            urls[server.kind] = server.url(name)
        for kind in KINDS:
            best_direct: dict[int, tuple[float, float]] = {}
            best_sql: dict[int, tuple[float, float]] = {}
            for _ in range(ROUNDS):
                for writers, figures in direct(binary, kind, urls[kind]).items():
                    if figures[0] > best_direct.get(writers, (0, 0))[0]:
                        best_direct[writers] = figures
                for writers in (1, 64):
                    empty(kind, urls[kind], by_kind.get(kind))
                    figures = asyncio.run(through_sql(urls[kind], writers))
                    if figures[0] > best_sql.get(writers, (0, 0))[0]:
                        best_sql[writers] = figures
            for writers in (1, 64):
                (ours, ours_p99), (base, base_p99) = best_sql[writers], best_direct[writers]
                print(f"SQL store {kind:8} writers {writers:2}: tavox.SQL {ours:8.0f} saves/s p99 {ours_p99:6.2f} ms | "
                      f"direct C client {base:8.0f} saves/s p99 {base_p99:6.2f} ms | ratio {ours / base:.2f}", flush=True)
        print(f"asyncio hand-off to a thread and back, one at a time: {asyncio.run(handed_over()):8.0f} calls/s",
              flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Asks and replicated writes between node processes on 127.0.0.1, beside a plain TCP round trip
between the same two processes, measured in the same run.

This process is a node; two more node processes join it. Each of them also runs an asyncio echo server,
the baseline: a 64-byte message sent and read back over one loopback connection (`asyncio` streams), one
at a time for latency and 1,000 in flight for throughput (the best of three turns, taken in turn with
the asks). Measured against it:

- a remote ask: one ask at a time to keys owned by another process (one replica, no state written),
  p50 and p99, and asks per second with 1,000 in flight;
- a majority write: a key this node owns, with three replicas, sets a 1 KiB state; the body times the
  write itself (until a majority of the replicas confirmed it), p50 and p99;
- a `Client`'s asks: a fourth process, a client of the cluster, asks the same keys with 1,000 in flight
  and runs the pipelined echo to the same peer beside them, in the same process; its rate is set against
  that echo and against this node's remote asks with 1,000 in flight.

Prints each figure and its ratio to the baseline's. `python bench/bench_cluster.py [seconds]`.
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

from tavox import ActorSystem, Client, Cluster, Context, Ref, actor, nobody  # noqa: E402

SIZE = 64
IN_FLIGHT = 1000


@dataclass(frozen=True)
class Ping:
    n: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Write:
    data: bytes
    reply_to: Ref[int] = nobody()


@actor(initial=0, replicas=1)
async def echo(ctx: Context[int, Ping]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(msg.n)


@actor(initial=b"", replicas=3)
async def blob(ctx: Context[bytes, Write]) -> None:
    async for msg in ctx.inbox:
        start = time.perf_counter_ns()
        await ctx.state.set(msg.data)
        msg.reply_to.tell(time.perf_counter_ns() - start)


def settings(seeds: list[str]) -> Cluster:
    return Cluster(bind="127.0.0.1:0", seeds=seeds, name="bench")


# ---- A peer process: a node and an echo server; it ends when its stdin ends.

async def peer(seeds: list[str]) -> None:
    async def answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                writer.write(await reader.readexactly(SIZE))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            writer.close()

    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    system = ActorSystem(cluster=settings(seeds))
    system._learn(echo)
    system._learn(blob)
    async with system:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"address": system.node.address, "echo": port}), flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


# ---- A client process: asks with 1,000 in flight, beside the pipelined echo from the same process.

async def client(seeds: list[str], port: int, keys: list[str], count: int) -> None:
    """Best of three turns each, the echo and the asks taken in turn: one short burst of either is
    at the mercy of whatever else this machine runs at that moment."""
    async with Client(seeds=seeds, name="bench", ask_timeout=timedelta(seconds=60)) as c:
        refs = [c.ref(echo, k) for k in keys]
        for ref in refs:
            await ref.ask(Ping(0))
        base_rate = rate = 0.0
        for _ in range(3):
            base_rate = max(base_rate, await plain_rate(port, count))
            rate = max(rate, await asked(refs, count))
    print(json.dumps({"echo": base_rate, "asks": rate}), flush=True)


# ---- The measuring process.

def percentiles(samples: list[float]) -> tuple[float, float]:
    samples = sorted(samples)
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))]


async def plain_latency(port: int, seconds: float) -> list[float]:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    message, samples, end = bytes(SIZE), [], time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter_ns()
        writer.write(message)
        await reader.readexactly(SIZE)
        samples.append((time.perf_counter_ns() - start) / 1000)
    writer.close()
    return samples


async def plain_rate(port: int, count: int) -> float:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    window = asyncio.Semaphore(IN_FLIGHT)
    message = bytes(SIZE)

    async def read() -> None:
        for _ in range(count):
            await reader.readexactly(SIZE)
            window.release()

    start = time.perf_counter()
    reading = asyncio.ensure_future(read())
    for _ in range(count):
        await window.acquire()
        writer.write(message)
        if writer.transport.get_write_buffer_size() > 1 << 16:
            await writer.drain()
    await reading
    elapsed = time.perf_counter() - start
    writer.close()
    return count / elapsed


async def asked(refs: list[Ref[Ping]], count: int) -> float:
    """Asks a second with IN_FLIGHT under way, spread over `refs`."""
    left = count

    async def asker(j: int) -> None:
        nonlocal left
        while left > 0:
            left -= 1
            await refs[j % len(refs)].ask(Ping(j))

    start = time.perf_counter()
    await asyncio.gather(*(asker(j) for j in range(IN_FLIGHT)))
    return count / (time.perf_counter() - start)


async def owned_by(system: ActorSystem, kind, address: str, count: int) -> list[str]:
    keys, i = [], 0
    while len(keys) < count:
        placement = await system.placement(kind, f"k{i}")
        if placement.owner is not None and placement.owner.address == address:
            keys.append(f"k{i}")
        i += 1
    return keys


async def measure(system: ActorSystem, peers: list[dict], seconds: float) -> None:
    other = peers[0]
    rows = []

    base = await plain_latency(other["echo"], seconds)
    base_p50, base_p99 = percentiles(base)
    rows.append(("TCP round trip (asyncio), us", base_p50, base_p99, None, None))

    keys = await owned_by(system, echo, other["address"], 100)
    # Made and activated before the clock starts: making a ref sends its key a start of its own, which would
    # reach the owner just ahead of each ask.
    refs = [system.ref(echo, k) for k in keys]
    for ref in refs:
        await ref.ask(Ping(0))
    samples, end, i = [], time.perf_counter() + seconds, 0
    while time.perf_counter() < end:
        ref = refs[i % len(refs)]
        start = time.perf_counter_ns()
        await ref.ask(Ping(i))
        samples.append((time.perf_counter_ns() - start) / 1000)
        i += 1
    p50, p99 = percentiles(samples)
    rows.append(("remote ask, us", p50, p99, p50 / base_p50, p99 / base_p99))

    # Best of three turns each, the echo and the asks taken in turn, as the client below does.
    count = max(20_000, int(seconds * 20_000))
    base_rate = rate = 0.0
    for _ in range(3):
        base_rate = max(base_rate, await plain_rate(other["echo"], count))
        rate = max(rate, await asked(refs, count))

    # The client: its own process, seeded with every node, asking the keys above.
    seeds = [system.node.address] + [p["address"] for p in peers]
    process = await asyncio.create_subprocess_exec(
        sys.executable, str(HERE / "bench_cluster.py"), "--client",
        json.dumps({"seeds": seeds, "port": other["echo"], "keys": keys, "count": count}),
        stdout=asyncio.subprocess.PIPE, cwd=HERE)
    out, _ = await process.communicate()
    if process.returncode != 0:
        sys.exit(f"bench_cluster: the client process failed ({process.returncode})")
    by_client = json.loads(out)

    mine = await owned_by(system, blob, system.node.address, 20)
    data = os.urandom(1024)
    for key in mine:
        await system.ref(blob, key).ask(Write(data))
    writes, end, i = [], time.perf_counter() + seconds, 0
    while time.perf_counter() < end:
        writes.append(await system.ref(blob, mine[i % len(mine)]).ask(Write(data)) / 1000)
        i += 1
    w50, w99 = percentiles(writes)
    rows.append(("majority write 1 KiB of 3, us", w50, w99, w50 / base_p50, w99 / base_p99))

    print(f"{'':34}{'p50':>10}{'p99':>10}{'p50 x base':>12}{'p99 x base':>12}")
    for name, a, b, ra, rb in rows:
        ratios = f"{ra:12.1f}{rb:12.1f}" if ra is not None else ""
        print(f"{name:34}{a:10.0f}{b:10.0f}{ratios}")
    print(f"{'TCP echo, 1,000 in flight, /s':34}{base_rate:10.0f}")
    print(f"{'remote asks, 1,000 in flight, /s':34}{rate:10.0f}{rate / base_rate:12.2f} x base")
    print(f"{'client: TCP echo, 1,000 in flight':34}{by_client['echo']:10.0f}")
    print(f"{'client: asks, 1,000 in flight, /s':34}{by_client['asks']:10.0f}{by_client['asks'] / by_client['echo']:12.2f} x "
          f"its echo{by_client['asks'] / rate:8.2f} x node's asks")
    print(f"samples: {len(samples)} asks, {len(writes)} writes, {count} asks in flight")


async def main(seconds: float) -> None:
    system = ActorSystem(cluster=settings([]), ask_timeout=timedelta(seconds=60))
    system._learn(echo)
    system._learn(blob)
    processes: list[subprocess.Popen] = []
    async with system:
        try:
            peers = []
            for _ in range(2):
                seeds = [system.node.address] + [p["address"] for p in peers]
                process = subprocess.Popen([sys.executable, str(HERE / "bench_cluster.py"), "--peer", json.dumps(seeds)],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=HERE)
                processes.append(process)
                line = await asyncio.get_running_loop().run_in_executor(None, process.stdout.readline)
                peers.append(json.loads(line))
            while sum(m.status == "alive" for m in system.members) < 3:
                await asyncio.sleep(0.05)
            await measure(system, peers, seconds)
        finally:
            for process in processes:
                process.stdin.close()
            for process in processes:
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    # Everything runs in the module `bench_cluster`, so that every process names the types alike.
    import bench_cluster

    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        asyncio.run(bench_cluster.peer(json.loads(sys.argv[2])))
    elif len(sys.argv) > 2 and sys.argv[1] == "--client":
        asyncio.run(bench_cluster.client(**json.loads(sys.argv[2])))
    else:
        asyncio.run(bench_cluster.main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0))

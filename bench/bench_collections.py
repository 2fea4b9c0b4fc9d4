"""The durable collections beside the same things written as Python actors, measured in the same run:
counter increments (the native counter against a Python actor that writes its state on every increment
before it answers), and queue offers and takes (the segmented native queue against a Python actor that
keeps its items in its state). On one node, then on a cluster of three node processes on 127.0.0.1 asked
by a client, where every write waits for a majority of three replicas. Prints each figure and the
native one as a ratio to the Python actor's.

    python bench/bench_collections.py [INCREMENTS] [ROUNDS] [CLUSTER_INCREMENTS]
"""

from __future__ import annotations

import asyncio
import importlib
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from tavox import ActorSystem, Client, Context, Ref, actor, nobody
from tavox.collections import Counter, Queue

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Add:
    delta: int
    reply_to: Ref[None] = nobody()


@actor(initial=0)
async def counter(ctx: Context[int, Add]) -> None:
    async for msg in ctx.inbox:
        await ctx.state.update(lambda n: n + msg.delta)
        msg.reply_to.tell(None)


@dataclass(frozen=True)
class Offer:
    value: bytes
    reply_to: Ref[bool] = nobody()


@dataclass(frozen=True)
class Take:
    reply_to: Ref[bytes | None] = nobody()


@actor(initial=())
async def fifo(ctx: Context[tuple[bytes, ...], Offer | Take]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Offer(value):
                await ctx.state.update(lambda items: (*items, value))
                msg.reply_to.tell(True)
            case Take():
                items = ctx.state.value
                if items:
                    await ctx.state.set(items[1:])
                msg.reply_to.tell(items[0] if items else None)


async def timed(run, count: int) -> float:
    start = time.perf_counter()
    await run()
    return count / (time.perf_counter() - start)


async def spread(callers: int, n: int, one) -> None:
    async def caller(c: int) -> None:
        for i in range(n // callers):
            await one(c, i)

    await asyncio.gather(*(caller(c) for c in range(callers)))


async def figures(system, n: int, native: bool, baseline) -> dict[str, float]:
    """One side's figures on `system` (a system or a client): the native collections, or the same as the
    Python actors of the module `baseline`."""
    out: dict[str, float] = {}
    items = n // 5
    item = b"x" * 16
    if native:
        one = Counter(system, "one")
        keys = [Counter(system, f"k{i}") for i in range(100)]
        add = lambda counter: counter.add(1)  # noqa: E731
        queue = Queue(system, "q")
        offer = lambda: queue.put(item)  # noqa: E731

        async def take() -> None:
            assert await queue.take() == [item]
    else:
        one = system.ref(baseline.counter, "one")
        keys = [system.ref(baseline.counter, f"k{i}") for i in range(100)]
        add = lambda ref: ref.ask(baseline.Add(1))  # noqa: E731
        python_queue = system.ref(baseline.fifo, "q")
        offer = lambda: python_queue.ask(baseline.Offer(item))  # noqa: E731

        async def take() -> None:
            assert await python_queue.ask(baseline.Take()) == item

    await add(one)

    async def sequential():
        for _ in range(n):
            await add(one)

    async def offers():
        for _ in range(items):
            await offer()

    async def takes():
        for _ in range(items):
            await take()

    out["counter add, 1 caller"] = await timed(sequential, n)
    out["counter add, 1000 callers on 100 keys"] = await timed(
        lambda: spread(1000, n, lambda c, i: add(keys[(c + i) % 100])), n
    )
    out["queue offer, 1 producer"] = await timed(offers, items)
    out["queue take, 1 consumer"] = await timed(takes, items)
    return out


def report(title: str, best: dict[bool, dict[str, float]]) -> None:
    print(title)
    for name, value in best[True].items():
        python = best[False][name]
        print(f"  {name:40s} native {value:10,.0f}/s   Python actor {python:10,.0f}/s   ratio {value / python:.2f}")


async def alone(n: int, native: bool) -> dict[str, float]:
    async with ActorSystem() as system:
        return await figures(system, n, native, sys.modules[__name__])


async def clustered(n: int, rounds: int) -> dict[bool, dict[str, float]]:
    """The figures of a client of three node processes, both sides on the same cluster."""
    sys.path.insert(0, str(HERE.parent / "tests"))
    from processes import Processes

    # The node processes find the Python actors by their module's name: this file, imported by name.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    baseline = importlib.import_module("bench_collections")
    best: dict[bool, dict[str, float]] = {True: {}, False: {}}
    with tempfile.TemporaryDirectory(prefix="tavox-bench-") as folder:
        async with Processes(Path(folder)) as cluster:
            nodes = await cluster.start(3)
            async with Client(seeds=[node.address for node in nodes]) as client:
                for _ in range(rounds):
                    for native in (True, False):
                        for name, value in (await figures(client, n, native, baseline)).items():
                            best[native][name] = max(best[native].get(name, 0.0), value)
    return best


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    clustered_n = int(sys.argv[3]) if len(sys.argv) > 3 else 5_000
    # The two sides take turns and each keeps its best round, so that a busy
    # machine slows both alike rather than one of them.
    best: dict[bool, dict[str, float]] = {True: {}, False: {}}
    for _ in range(rounds):
        for native in (True, False):
            for name, value in asyncio.run(alone(n, native)).items():
                best[native][name] = max(best[native].get(name, 0.0), value)
    report(
        f"durable collections on one node, {n} increments, {n // 5} queue items, best of {rounds} "
        "(per second; ratio to the same as a Python actor)",
        best,
    )
    report(
        f"durable collections on 3 node processes, writes to a majority of 3 replicas, asked by a client, "
        f"{clustered_n} increments, {clustered_n // 5} queue items, best of {rounds}",
        asyncio.run(clustered(clustered_n, rounds)),
    )


if __name__ == "__main__":
    main()

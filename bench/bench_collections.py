"""The durable collections on one node, beside the same things written as Python actors, measured in the
same run: counter increments (the native counter against a Python actor that writes its state on every
increment before it answers), and queue offers and takes (the segmented native queue against a Python
actor that keeps its items in its state). Prints each figure and the native one as a ratio to the
Python actor's."""

from __future__ import annotations

import asyncio
import sys
import time
from dataclasses import dataclass

from tavox import ActorSystem, Context, Ref, actor, nobody
from tavox.collections import Counter, Queue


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


async def figures(n: int, native: bool) -> dict[str, float]:
    """One side's figures: the native collections, or the same as Python actors."""
    out: dict[str, float] = {}
    items = n // 5
    item = b"x" * 16
    async with ActorSystem() as system:
        if native:
            one = Counter(system, "one")
            keys = [Counter(system, f"k{i}") for i in range(100)]
            add = lambda counter: counter.add(1)  # noqa: E731
            queue = Queue(system, "q")
            offer = lambda: queue.put(item)  # noqa: E731

            async def take() -> None:
                assert await queue.take() == [item]
        else:
            one = system.ref(counter, "one")
            keys = [system.ref(counter, f"k{i}") for i in range(100)]
            add = lambda ref: ref.ask(Add(1))  # noqa: E731
            python_queue = system.ref(fifo, "q")
            offer = lambda: python_queue.ask(Offer(item))  # noqa: E731

            async def take() -> None:
                assert await python_queue.ask(Take()) == item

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


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    # The two sides take turns and each keeps its best round, so that a busy
    # machine slows both alike rather than one of them.
    best: dict[bool, dict[str, float]] = {True: {}, False: {}}
    for _ in range(rounds):
        for native in (True, False):
            for name, value in asyncio.run(figures(n, native)).items():
                best[native][name] = max(best[native].get(name, 0.0), value)
    print(
        f"durable collections on one node, {n} increments, {n // 5} queue items, best of {rounds} "
        "(per second; ratio to the same as a Python actor)"
    )
    for name, value in best[True].items():
        python = best[False][name]
        print(f"  {name:40s} native {value:10,.0f}/s   Python actor {python:10,.0f}/s   ratio {value / python:.2f}")


if __name__ == "__main__":
    main()

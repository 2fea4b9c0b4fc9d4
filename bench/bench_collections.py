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


async def figures(n: int) -> list[tuple[str, float, float]]:
    out = []
    async with ActorSystem() as system:
        native_one = Counter(system, "one")
        python_one = system.ref(counter, "one")
        native_keys = [Counter(system, f"k{i}") for i in range(100)]
        python_keys = [system.ref(counter, f"k{i}") for i in range(100)]
        await native_one.add(0)
        await python_one.ask(Add(0))

        async def native_sequential():
            for _ in range(n):
                await native_one.add(1)

        async def python_sequential():
            for _ in range(n):
                await python_one.ask(Add(1))

        out.append(("counter add, 1 caller", await timed(native_sequential, n), await timed(python_sequential, n)))
        out.append(
            (
                "counter add, 1000 callers on 100 keys",
                await timed(lambda: spread(1000, n, lambda c, i: native_keys[(c + i) % 100].add(1)), n),
                await timed(lambda: spread(1000, n, lambda c, i: python_keys[(c + i) % 100].ask(Add(1))), n),
            )
        )
        assert await native_one.get() == n

        items = n // 5
        queue = Queue(system, "q")
        python_queue = system.ref(fifo, "q")
        item = b"x" * 16

        async def native_offers():
            for _ in range(items):
                await queue.put(item)

        async def python_offers():
            for _ in range(items):
                await python_queue.ask(Offer(item))

        async def native_takes():
            for _ in range(items):
                assert await queue.take() == [item]

        async def python_takes():
            for _ in range(items):
                assert await python_queue.ask(Take()) == item

        out.append(("queue offer, 1 producer", await timed(native_offers, items), await timed(python_offers, items)))
        out.append(("queue take, 1 consumer", await timed(native_takes, items), await timed(python_takes, items)))
    return out


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rows = asyncio.run(figures(n))
    print(f"durable collections on one node, {n} increments (per second; ratio to the same as a Python actor)")
    for name, native, python in rows:
        print(f"  {name:40s} native {native:10,.0f}/s   Python actor {python:10,.0f}/s   ratio {native / python:.2f}")


if __name__ == "__main__":
    main()

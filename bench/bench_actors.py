"""Asks, tells and cold activations of a tavox actor on one node, beside the same actor written by hand
in plain asyncio (a task per key reading an asyncio.Queue, replying through a future, the same frozen
dataclass messages), measured in the same run; and asks to durable actors whose every message writes
their state, kept by a store object that answers at once, beside the hand-written actor awaiting the
same store's save for every message (every write kept) or none (a period). Prints each figure and
tavox's as a ratio to the baseline's."""

from __future__ import annotations

import asyncio
import sys
import time
from dataclasses import dataclass
from datetime import timedelta

from tavox import ActorSystem, Context, Ref, actor, nobody


@dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[int] = nobody()


@actor(initial=0)
async def counter(ctx: Context[int, Add]) -> None:
    total = 0
    async for msg in ctx.inbox:
        total += msg.amount
        msg.reply_to.tell(total)


class Kept:
    """The store protocol over a dict, answering at once: the durable figures are the node's own cost."""

    def __init__(self) -> None:
        self.records: dict[tuple[str, str], tuple[bytes, bytes | None]] = {}

    async def load(self, actor: str, key: str):
        return self.records.get((actor, key))

    async def save(self, actor: str, key: str, version: bytes, state: bytes | None) -> None:
        kept = self.records.get((actor, key))
        if kept is None or version > kept[0]:
            self.records[(actor, key)] = (version, state)

    async def drop(self, actor: str, key: str, version: bytes) -> None:
        kept = self.records.get((actor, key))
        if kept is not None and kept[0] <= version:
            del self.records[(actor, key)]


async def keeping(ctx: Context[int, Add]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(await ctx.state.update(lambda n, by=msg.amount: n + by))


@actor(initial=0, durable="write")
async def every_write(ctx: Context[int, Add]) -> None:
    await keeping(ctx)


@actor(initial=0, durable=timedelta(seconds=30))
async def periodic(ctx: Context[int, Add]) -> None:
    await keeping(ctx)


# The baseline: one task per key, its queue, and a future per ask.
@dataclass(frozen=True)
class PlainAdd:
    amount: int
    reply_to: asyncio.Future | None = None


class Plain:
    def __init__(self, store: Kept | None = None) -> None:
        self.store = store
        self.queues: dict[str, asyncio.Queue] = {}
        self.tasks: list[asyncio.Task] = []

    def queue(self, key: str) -> asyncio.Queue:
        q = self.queues.get(key)
        if q is None:
            q = self.queues[key] = asyncio.Queue()
            self.tasks.append(asyncio.ensure_future(self.run(key, q)))
        return q

    async def run(self, key: str, q: asyncio.Queue) -> None:
        total = 0
        version = 0
        while True:
            msg = await q.get()
            total += msg.amount
            if self.store is not None:
                version += 1
                await self.store.save("plain", key, version.to_bytes(32, "big"), total.to_bytes(8, "big"))
            if msg.reply_to is not None:
                msg.reply_to.set_result(total)

    async def ask(self, key: str, amount: int) -> int:
        fut = asyncio.get_running_loop().create_future()
        self.queue(key).put_nowait(PlainAdd(amount, fut))
        return await fut

    def tell(self, key: str, amount: int) -> None:
        self.queue(key).put_nowait(PlainAdd(amount))

    def close(self) -> None:
        for t in self.tasks:
            t.cancel()


async def timed(run, count: int) -> float:
    start = time.perf_counter()
    await run()
    return count / (time.perf_counter() - start)


async def tavox_figures(n: int) -> dict[str, float]:
    async with ActorSystem(store=Kept()) as system:
        one = system.ref(counter, "one")
        keys = [system.ref(counter, f"k{i}") for i in range(100)]
        await one.ask(Add(0))

        async def sequential():
            for _ in range(n):
                await one.ask(Add(1))

        async def concurrent():
            async def caller(c):
                for i in range(n // 1000):
                    await keys[(c + i) % 100].ask(Add(1))

            await asyncio.gather(*(caller(c) for c in range(1000)))

        async def tells():
            for _ in range(n):
                one.tell(Add(1))
            await one.ask(Add(0))

        async def cold():
            for i in range(n // 2):
                await system.ref(counter, f"cold{i}").ask(Add(1))

        def durable(of):
            async def run():
                for _ in range(n // 2):
                    await of.ask(Add(1))

            return run

        return {
            "ask, 1 caller": await timed(sequential, n),
            "ask, 1000 callers on 100 keys": await timed(concurrent, n),
            "tell": await timed(tells, n),
            "cold activation": await timed(cold, n // 2),
            "durable ask, every write kept": await timed(durable(system.ref(every_write, "d")), n // 2),
            "durable ask, a period": await timed(durable(system.ref(periodic, "d")), n // 2),
        }


async def plain_figures(n: int) -> dict[str, float]:
    plain = Plain()
    await plain.ask("one", 0)

    async def sequential():
        for _ in range(n):
            await plain.ask("one", 1)

    async def concurrent():
        async def caller(c):
            for i in range(n // 1000):
                await plain.ask(f"k{(c + i) % 100}", 1)

        await asyncio.gather(*(caller(c) for c in range(1000)))

    async def tells():
        for _ in range(n):
            plain.tell("one", 1)
        await plain.ask("one", 0)

    async def cold():
        for i in range(n // 2):
            await plain.ask(f"cold{i}", 1)

    def durable(kept: Plain):
        async def run():
            for _ in range(n // 2):
                await kept.ask("d", 1)

        return run

    kept = Plain(Kept())
    figures = {
        "ask, 1 caller": await timed(sequential, n),
        "ask, 1000 callers on 100 keys": await timed(concurrent, n),
        "tell": await timed(tells, n),
        "cold activation": await timed(cold, n // 2),
        "durable ask, every write kept": await timed(durable(kept), n // 2),
        "durable ask, a period": await timed(durable(plain), n // 2),
    }
    plain.close()
    kept.close()
    return figures


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    # The two sides take turns and each keeps its best round, so that a busy
    # machine slows both alike instead of whichever ran at the wrong moment.
    ours: dict[str, float] = {}
    theirs: dict[str, float] = {}
    for _ in range(rounds):
        for best, figures in ((ours, tavox_figures), (theirs, plain_figures)):
            for name, value in asyncio.run(figures(n)).items():
                best[name] = max(best.get(name, 0.0), value)
    print(f"actors on one node, {n} operations each, best of {rounds} (per second; ratio to hand-written asyncio)")
    for name, value in ours.items():
        print(f"  {name:32s} tavox {value:10,.0f}/s   asyncio {theirs[name]:10,.0f}/s   ratio {value / theirs[name]:.2f}")


if __name__ == "__main__":
    main()

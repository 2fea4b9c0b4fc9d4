"""Asks and cold activations on one node under three observers, measured in the same run: the default one
(a LoggingObserver whose logger writes warnings only, so it wants the failures and the member changes
alone), an observer that wants nothing, and one that wants every event and counts them. Each figure is
printed with its ratio to the default's: an observer that wants nothing costs nothing, and one that wants
everything pays for the events it gets."""

from __future__ import annotations

import asyncio
import logging
import sys
import time
from dataclasses import dataclass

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


class Nothing:
    def wants(self, cls: type) -> bool:
        return False

    def __call__(self, event: object) -> None:
        raise AssertionError("an observer that wants nothing was called")


class Everything:
    def __init__(self) -> None:
        self.seen = 0

    def __call__(self, event: object) -> None:
        self.seen += 1


async def figures(observer: object | None, n: int) -> dict[str, float]:
    async with ActorSystem(observer=observer) as system:
        one = system.ref(counter, "one")
        await one.ask(Add(0))

        start = time.perf_counter()
        for _ in range(n):
            await one.ask(Add(1))
        asks = n / (time.perf_counter() - start)

        start = time.perf_counter()
        for i in range(n // 2):
            await system.ref(counter, f"cold{i}").ask(Add(1))
        cold = (n // 2) / (time.perf_counter() - start)
    return {"ask, 1 caller": asks, "cold activation": cold}


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    logging.basicConfig(level=logging.WARNING)
    sides = {"default": lambda: None, "wants nothing": Nothing, "wants everything": Everything}
    best: dict[str, dict[str, float]] = {side: {} for side in sides}
    # The sides take turns and each keeps its best round, so that a busy machine
    # slows them alike.
    for _ in range(rounds):
        for side, make in sides.items():
            for name, value in asyncio.run(figures(make(), n)).items():
                best[side][name] = max(best[side].get(name, 0.0), value)
    print(f"observers, {n} asks and {n // 2} cold activations, best of {rounds} (per second; ratio to the default)")
    for name, base in best["default"].items():
        row = "   ".join(f"{side} {best[side][name]:9,.0f}/s ({best[side][name] / base:.2f})" for side in sides)
        print(f"  {name:16s} {row}")


if __name__ == "__main__":
    main()

"""A durable store object for tests, the actor types the durable, schedule and become tests share, and
helpers that read what a store keeps. Defined in an importable module so that a node can resolve the types
by name."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from datetime import timedelta

import msgpack

from tavox import Context, Ref, Unavailable, actor, nobody


class MemoryStore:
    """The store protocol over a dict: every call is recorded in `calls`, `fail` queues exceptions for a
    method's next calls, and `delays` makes a method take that long before it answers."""

    def __init__(self) -> None:
        self.records: dict[tuple[str, str], tuple[bytes, bytes | None]] = {}
        self.calls: list[tuple] = []
        self.failures: dict[str, list[BaseException]] = {"load": [], "save": [], "drop": []}
        self.delays: dict[str, float] = {}

    def fail(self, method: str, *errors: BaseException) -> None:
        self.failures[method].extend(errors)

    async def _answer(self, method: str) -> None:
        if delay := self.delays.get(method):
            await asyncio.sleep(delay)
        if self.failures[method]:
            raise self.failures[method].pop(0)

    async def load(self, actor: str, key: str):
        self.calls.append(("load", actor, key))
        await self._answer("load")
        return self.records.get((actor, key))

    async def save(self, actor: str, key: str, version: bytes, state: bytes | None) -> None:
        self.calls.append(("save", actor, key, version, state))
        await self._answer("save")
        kept = self.records.get((actor, key))
        if kept is None or version > kept[0]:
            self.records[(actor, key)] = (version, state)

    async def drop(self, actor: str, key: str, version: bytes) -> None:
        self.calls.append(("drop", actor, key, version))
        await self._answer("drop")
        kept = self.records.get((actor, key))
        if kept is not None and kept[0] <= version:
            del self.records[(actor, key)]

    def named(self, method: str) -> list[tuple]:
        return [c for c in self.calls if c[0] == method]


def version(round_: int, count: int) -> bytes:
    """The 32-byte version a node without a cluster writes: its round, no incarnation, its count."""
    return round_.to_bytes(8, "big") + bytes(16) + count.to_bytes(8, "big")


def pages(state: bytes | None) -> dict[str, bytes] | None:
    """The pages of a stored state, by name, each still msgpack."""
    if state is None:
        return None
    tag, fields = msgpack.unpackb(state)
    assert tag == "State"
    return {name: value for name, value in fields["pages"]}


def state(pages_: dict[str, bytes]) -> bytes:
    """The stored form of pages."""
    return msgpack.packb(["State", {"pages": sorted([name, value] for name, value in pages_.items())}])


def schedules_page(*entries: tuple[str, bytes, int, int | None]) -> bytes:
    return msgpack.packb(
        ["Schedules", {"schedules": [{"name": n, "message": m, "due": d, "every": e} for n, m, d, e in entries]}]
    )


@dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[int | str] = nobody()


@dataclass(frozen=True)
class Get:
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Erase:
    reply_to: Ref[int] = nobody()


Msg = Add | Get | Erase


async def counting(ctx: Context[int, Msg]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Add(amount):
                try:
                    msg.reply_to.tell(await ctx.state.update(lambda n: n + amount))
                except Unavailable as refused:
                    msg.reply_to.tell(str(refused))
            case Get():
                msg.reply_to.tell(ctx.state.value)
            case Erase():
                await ctx.state.delete()
                msg.reply_to.tell(0)


@actor(initial=0, durable="write")
async def through(ctx: Context[int, Msg]) -> None:
    await counting(ctx)


@actor(initial=0, durable=timedelta(milliseconds=150))
async def periodic(ctx: Context[int, Msg]) -> None:
    await counting(ctx)


@actor(initial=0, durable=timedelta(seconds=30))
async def slow(ctx: Context[int, Msg]) -> None:
    await counting(ctx)

"""A durable store object for tests, the actor types the durable, schedule and become tests share, and
helpers that read what a store keeps. Defined in an importable module so that a node can resolve the types
by name."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from datetime import timedelta

import msgpack

from tavox import Context, Ref, Unavailable, actor, nobody


class Events(list):
    """An observer that keeps every event."""

    def __call__(self, event):
        self.append(event)

    def of(self, cls):
        return [e for e in self if isinstance(e, cls)]


async def until(condition, seconds: float = 3.0) -> None:
    """Waits until `condition()` holds, and fails when it does not within `seconds`."""
    for _ in range(int(seconds / 0.005)):
        if condition():
            return
        await asyncio.sleep(0.005)
    assert condition()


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


# Schedules: a key that records the ticks its schedules tell it. The contexts of its runs are kept here
# so that a test can make and read schedules as the body would.

contexts: dict[str, Context] = {}


@dataclass(frozen=True)
class Tick:
    text: str


@dataclass(frozen=True)
class Ticks:
    reply_to: Ref[tuple[str, ...]] = nobody()


async def alarming(ctx: Context[tuple[str, ...], Tick | Ticks]) -> None:
    contexts[ctx.key] = ctx
    async for msg in ctx.inbox:
        match msg:
            case Tick(text):
                await ctx.state.update(lambda ticks: ticks + (text,))
            case Ticks():
                msg.reply_to.tell(ctx.state.value)


@actor(initial=())
async def alarm(ctx: Context[tuple[str, ...], Tick | Ticks]) -> None:
    await alarming(ctx)


@actor(initial=(), durable="write")
async def kept_alarm(ctx: Context[tuple[str, ...], Tick | Ticks]) -> None:
    await alarming(ctx)


# Become: a key that is a greeter first and can be handed to a counter of pairs and back.


@dataclass(frozen=True)
class Hello:
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Turn:
    pair: bool  # give the next type a state of its own, or let it read the pages as they are
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Back:
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Drift:
    """Become plain without waiting for the write, and read on."""

    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Pair:
    left: int
    right: int


# The awaitables of the becomes a Drift made and did not await.
BECOMING: list = []


@actor(initial=1, durable="write")
async def greeter(ctx: Context[int, Hello | Turn | Back | Drift]) -> None:
    # Refs of the key are refs of this type: the types it becomes read these messages too.
    async for msg in ctx.inbox:
        match msg:
            case Drift():
                BECOMING.append(ctx.become(plain))
                msg.reply_to.tell("drifting")
            case Back():
                msg.reply_to.tell("greeter already")
            case Hello():
                msg.reply_to.tell(f"greeter {ctx.state.value}")
            case Turn(pair):
                try:
                    await ctx.become(paired, Pair(ctx.state.value, 2)) if pair else await ctx.become(plain)
                except Unavailable as refused:
                    msg.reply_to.tell(f"refused: {refused}")
                    continue
                try:
                    await ctx.state.set(0)
                except RuntimeError as error:
                    msg.reply_to.tell(str(error))


@actor(durable="write")
async def paired(ctx: Context[Pair, Hello | Back]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Hello():
                msg.reply_to.tell(f"paired {ctx.state.value.left} {ctx.state.value.right}")
            case Back():
                await ctx.become(greeter, 5)
                msg.reply_to.tell("back")


@actor(durable="write")
async def plain(ctx: Context[int, Hello | Back]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Hello():
                msg.reply_to.tell(f"plain {ctx.state.value}")
            case Back():
                await ctx.become(greeter)
                msg.reply_to.tell("back")


# The Writes hook: a state of two byte pages.


@dataclass(frozen=True)
class Blob:
    a: bytes
    b: bytes


@dataclass(frozen=True)
class Put:
    blob: Blob
    reply_to: Ref[str] = nobody()


@actor(initial=Blob(b"", b""))
async def blobs(ctx: Context[Blob, Put | Erase]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Put(blob):
                try:
                    await ctx.state.set(blob)
                    msg.reply_to.tell("kept")
                except ValueError as error:
                    msg.reply_to.tell(str(error))
            case Erase():
                await ctx.state.delete()
                msg.reply_to.tell(0)

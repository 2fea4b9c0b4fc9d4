"""Actor types for the tests of the body API: defined in an importable module so that a node can
resolve them by name."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

from tavox import Context, Ref, actor, nobody


@dataclass(frozen=True)
class Ping:
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Note:
    text: str


@dataclass(frozen=True)
class Fetch:
    reply_to: Ref[tuple[str, ...]] = nobody()


@actor(initial=())
async def merger(ctx: Context[tuple[str, ...], Note | Fetch]) -> None:
    """Merges the items of a queue its key names with its messages."""
    seen: list[str] = []
    async for item in ctx.merge(SOURCES[ctx.key]):
        match item:
            case Note(text):
                seen.append(f"note {text}")
            case Fetch():
                item.reply_to.tell(tuple(seen))
            case str():
                seen.append(f"item {item}")


SOURCES: dict[str, object] = {}


async def from_queue(queue: asyncio.Queue):
    while (item := await queue.get()) is not None:
        yield item


@actor(initial=())
async def piper(ctx: Context[tuple[str, ...], Note | Fetch]) -> None:
    """Hands work to the loop and collects what comes back as messages."""
    seen: list[str] = []
    async for msg in ctx.inbox:
        match msg:
            case Note("work"):
                ctx.to_self(asyncio.sleep(0, "done"), lambda r: Note(f"mapped {r}"))
            case Note("fail"):
                ctx.to_self(failing(), failed=lambda e: Note(f"failed {type(e).__name__}"))
            case Note("drop"):
                ctx.to_self(failing())
            case Note("ask"):
                ctx.ask(ctx.self, Fetch(), lambda r: Note(f"asked {len(r)}"))
            case Note(text):
                seen.append(text)
            case Fetch():
                msg.reply_to.tell(tuple(seen))


async def failing():
    raise ValueError("bad work")


@dataclass(frozen=True)
class Put:
    value: int
    wait: bool = True
    reply_to: Ref[int | None] = nobody()


@dataclass(frozen=True)
class Remove:
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Read:
    reply_to: Ref[str] = nobody()


async def slowly(n: int) -> int:
    await asyncio.sleep(0.01)
    return n + 1


@actor(initial=5)
async def store(ctx: Context[int, Put | Remove | Read]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Put(value, True):
                msg.reply_to.tell(await ctx.state.update(lambda n: slowly(n + value)))
            case Put(value, False):
                ctx.state.set(value)  # not awaited: the run's end waits for it
                msg.reply_to.tell(None)
                return
            case Remove():
                await ctx.state.delete()
                msg.reply_to.tell(repr(ctx.state.value))
            case Read():
                msg.reply_to.tell(repr(ctx.state.value))


@actor(initial=0, durable="write")
async def unawaited(ctx: Context[int, Put | Read]) -> None:
    """Starts a write through to the store and ends before it is confirmed: returns, or raises with `wait`."""
    async for msg in ctx.inbox:
        match msg:
            case Put(value, wait):
                ctx.state.set(value)  # not awaited
                if wait:
                    raise ValueError(f"after writing {value}")
                msg.reply_to.tell(None)
                return
            case Read():
                msg.reply_to.tell(repr(ctx.state.value))


@actor
async def bare(ctx: Context[int, Remove | Read]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Remove():
                await ctx.state.delete()
                try:
                    ctx.state.value
                except RuntimeError as e:
                    msg.reply_to.tell(str(e))
            case Read():
                msg.reply_to.tell(repr(ctx.state.value))


@actor(initial=0)
async def quitter(ctx: Context[int, Ping | Note]) -> None:
    """Returns at once, whatever waits."""
    await asyncio.sleep(0.02)


@actor(initial=0)
async def chains(ctx: Context[int, Ping]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell("/".join(ctx.system._chain()))


@actor(initial=0)
async def handing(ctx: Context[int, Ping]) -> None:
    """Reads its inbox from another task than the one that runs it."""

    async def reader():
        async for msg in ctx.inbox:
            msg.reply_to.tell(ctx.system._chain()[-1])

    await asyncio.ensure_future(reader())


SLOTS: list[Ref[str]] = []


@actor(initial=0)
async def keeper(ctx: Context[int, Ping]) -> None:
    """Answers, and keeps the reply slots it answered."""
    async for msg in ctx.inbox:
        SLOTS.append(msg.reply_to)
        msg.reply_to.tell("pong")


# What the stubborn body waits for; a test that uses it sets a new event first, and sets it at its end.
LET_GO = asyncio.Event()


@actor(initial=0)
async def stubborn(ctx: Context[int, Ping]) -> None:
    """Holds each message until LET_GO is set, going on through every cancellation meanwhile."""
    async for msg in ctx.inbox:
        while not LET_GO.is_set():
            try:
                await LET_GO.wait()
            except asyncio.CancelledError:
                continue
        msg.reply_to.tell("let go")

"""Actor types the cluster tests share: the node processes and the test's client import this module by the
same name, so that every process resolves the types alike."""

from __future__ import annotations

import asyncio
import time
import uuid
from dataclasses import dataclass
from datetime import timedelta

from tavox import Context, Ref, actor, nobody


@dataclass(frozen=True)
class Where:
    """A register's value and the node that answered."""

    value: int
    node: str


@dataclass(frozen=True)
class Put:
    value: int
    reply_to: Ref[Where] = nobody()


@dataclass(frozen=True)
class Read:
    reply_to: Ref[Where] = nobody()


async def _serve(ctx: Context[int, Put | Read]) -> None:
    here = ctx.system.node.address or ""
    async for msg in ctx.inbox:
        match msg:
            case Put(value):
                await ctx.state.set(value)
                msg.reply_to.tell(Where(value, here))
            case Read():
                msg.reply_to.tell(Where(ctx.state.value, here))


@actor(initial=0)
async def register(ctx: Context[int, Put | Read]) -> None:
    """One integer per key, written under a majority of three replicas."""
    await _serve(ctx)


@actor(initial=0, pinned=True)
async def local(ctx: Context[int, Put | Read]) -> None:
    """A register kept by the one node its key names."""
    await _serve(ctx)


@actor(initial=0, durable="write")
async def account(ctx: Context[int, Put | Read]) -> None:
    """A register also kept in the node's store: a write is saved before its answer."""
    await _serve(ctx)


@dataclass(frozen=True)
class Seen:
    """A tracked register's value, the node that answered, the activation that answered (`run`, drawn when
    it starts) and how many messages it had taken before this one."""

    value: int
    node: str
    run: str
    step: int


@dataclass(frozen=True)
class Set:
    value: int
    reply_to: Ref[Seen] = nobody()


@dataclass(frozen=True)
class Get:
    reply_to: Ref[Seen] = nobody()


@dataclass(frozen=True, eq=False)
class Cell:
    """A tracked register's state. Compared by identity: the object an activation holds stays the same
    object across restarts of its body, while a take makes a new one."""

    value: int


EMPTY = Cell(0)


@dataclass(eq=False)
class _Memory:
    run: str
    held: list[Cell]  # what the activation holds, or may hold once its writes in flight settle
    steps: int = 0


# The activations of this node, by key. A body that raises, or whose message is withdrawn, starts again
# with the memory it had: it goes on as the same activation, so that what it answers from that memory
# is not taken for a fresh take's.
_memories: dict[str, _Memory] = {}


@actor(initial=EMPTY)
async def tracked(ctx: Context[Cell, Set | Get]) -> None:
    """A register whose answers say which activation gave them: the chaos script's checker tells by them
    a read answered from an activation's memory."""
    here = ctx.system.node.address or ""
    memory = _memories.get(ctx.key)
    now = ctx.state.value
    if memory is None or now is EMPTY or not any(now is held for held in memory.held):
        memory = _memories[ctx.key] = _Memory(uuid.uuid4().hex[:12], [now])
    async for msg in ctx.inbox:
        step = memory.steps
        memory.steps += 1
        match msg:
            case Set(value):
                cell = Cell(value)
                memory.held = [ctx.state.value, cell]
                await ctx.state.set(cell)
                memory.held = [ctx.state.value]
                msg.reply_to.tell(Seen(value, here, memory.run, step))
            case Get():
                msg.reply_to.tell(Seen(ctx.state.value.value, here, memory.run, step))


@dataclass(frozen=True)
class Pass:
    """Put `value` into the register `key`, which answers the asker of this message."""

    key: str
    value: int
    reply_to: Ref[Where] = nobody()


@actor(initial=None)
async def passer(ctx: Context[None, Pass]) -> None:
    """Passes each ask on to a register, with the asker's reply_to: it never answers itself."""
    async for msg in ctx.inbox:
        ctx.system.ref(register, msg.key).tell(Put(msg.value, msg.reply_to))


@dataclass(frozen=True)
class Nap:
    """Sleep `seconds`, then answer the node that slept; `stubborn` sleeps on through cancellation."""

    seconds: float
    stubborn: bool = False
    reply_to: Ref[str] = nobody()


@actor(initial=None)
async def sleeper(ctx: Context[None, Nap]) -> None:
    """Takes its time over each message: an ask to it is in flight until it wakes."""
    here = ctx.system.node.address or ""
    async for msg in ctx.inbox:
        if msg.stubborn:
            while True:
                try:
                    await asyncio.sleep(msg.seconds)
                    break
                except asyncio.CancelledError:
                    continue
        else:
            await asyncio.sleep(msg.seconds)
        msg.reply_to.tell(here)


@dataclass(frozen=True)
class Every:
    """Go off every `seconds` from now on."""

    seconds: float
    reply_to: Ref[None] = nobody()


@dataclass(frozen=True)
class Tock:
    """What the schedule tells the key."""


@dataclass(frozen=True)
class Peek:
    reply_to: Ref[tuple[float, ...]] = nobody()


@dataclass(frozen=True)
class Halt:
    """Cancel the schedule, and answer the times it went off."""

    reply_to: Ref[tuple[float, ...]] = nobody()


@actor(initial=())
async def ticker(ctx: Context[tuple[float, ...], Every | Tock | Peek | Halt]) -> None:
    """Keeps the wall-clock time of each time its schedule went off."""
    async for msg in ctx.inbox:
        match msg:
            case Every(seconds):
                await ctx.schedule("tock", timedelta(seconds=seconds), timedelta(seconds=seconds), Tock())
                msg.reply_to.tell(None)
            case Tock():
                await ctx.state.update(lambda times: (*times, time.time()))
            case Peek():
                msg.reply_to.tell(ctx.state.value)
            case Halt():
                if "tock" in ctx.schedules:
                    await ctx.schedules["tock"].cancel()
                msg.reply_to.tell(ctx.state.value)


@dataclass(frozen=True)
class Pile:
    """Write 1 to `count` as the state, each write issued before the one before it is confirmed."""

    count: int
    reply_to: Ref[int] = nobody()


@actor(initial=0)
async def piled(ctx: Context[int, Pile | Read]) -> None:
    """Answers a Pile with the state once its last write is confirmed, and a Read with the state."""
    async for msg in ctx.inbox:
        match msg:
            case Pile(count):
                writes = [ctx.state.set(i) for i in range(1, count + 1)]
                for write in writes:
                    await write
                msg.reply_to.tell(ctx.state.value)
            case Read():
                msg.reply_to.tell(Where(ctx.state.value, ""))


@dataclass(frozen=True)
class Blob:
    data: bytes


@dataclass(frozen=True)
class Count:
    reply_to: Ref[int] = nobody()


@actor
async def sink(ctx: Context[None, Blob | Count]) -> None:
    """Counts the blobs it takes while it runs; keeps no state."""
    taken = 0
    async for msg in ctx.inbox:
        match msg:
            case Blob():
                taken += 1
            case Count():
                msg.reply_to.tell(taken)

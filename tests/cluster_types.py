"""Actor types the cluster tests share: the node processes and the test's client import this module by the
same name, so that every process resolves the types alike."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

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

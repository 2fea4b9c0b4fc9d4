"""Actor types the cluster tests share: the node processes and the test's client import this module by the
same name, so that every process resolves the types alike."""

from __future__ import annotations

import uuid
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
class Seen:
    """A tracked register's value, the node that answered, the run of the body that answered (drawn when
    the run starts) and how many messages that run had taken before this one."""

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


@actor(initial=0)
async def tracked(ctx: Context[int, Set | Get]) -> None:
    """A register whose answers say which run of which activation gave them: the chaos script's checker
    tells by them a read answered from an activation's memory."""
    here = ctx.system.node.address or ""
    run = uuid.uuid4().hex[:12]
    step = 0
    async for msg in ctx.inbox:
        match msg:
            case Set(value):
                await ctx.state.set(value)
                msg.reply_to.tell(Seen(value, here, run, step))
            case Get():
                msg.reply_to.tell(Seen(ctx.state.value, here, run, step))
        step += 1

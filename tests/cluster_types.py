"""Actor types the cluster tests share: the node processes and the test's client import this module by the
same name, so that every process resolves the types alike."""

from __future__ import annotations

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

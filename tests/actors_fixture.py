"""Actor types the single-node tests share: defined in an importable module so that a node can
resolve them by name."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

from typing import Annotated

from tavox import Context, Opaque, Ref, actor, nobody


@dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Get:
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Boom:
    text: str
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Slow:
    seconds: float
    reply_to: Ref[str] = nobody()


Msg = Add | Get | Boom | Slow


def unreadable(data: bytes) -> int:
    raise ValueError("this state does not read back")


@dataclass(frozen=True)
class Box:
    n: Annotated[int, Opaque(encode=lambda n: n.to_bytes(4, "big"), decode=unreadable)]


@actor(initial=0)
async def counter(ctx: Context[int, Msg]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Add(amount):
                msg.reply_to.tell(await ctx.state.update(lambda n: n + amount))
            case Get():
                msg.reply_to.tell(ctx.state.value)
            case Boom(text):
                raise ValueError(text)
            case Slow(seconds):
                await asyncio.sleep(seconds)
                msg.reply_to.tell("slept")


@dataclass(frozen=True)
class Forget:
    reply_to: Ref[int] = nobody()


@actor
async def started_only(ctx: Context[int, Get | Forget]) -> None:
    async for msg in ctx.inbox:
        if isinstance(msg, Forget):
            await ctx.state.delete()
            msg.reply_to.tell(0)
        else:
            msg.reply_to.tell(ctx.state.value)


@actor(initial=Box(1))
async def brittle(ctx: Context[Box, Get]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(ctx.state.value.n)


@dataclass(frozen=True)
class Relay:
    to: Ref[Relay]
    reply_to: Ref[int] = nobody()


@actor(initial=None)
async def relay(ctx: Context[None, Relay]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(await msg.to.ask(Relay(ctx.self)))

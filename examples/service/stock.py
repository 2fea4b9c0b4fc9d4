"""The actor type of the example service: the stock of one product, kept in the database the cluster shares.

Every node process and the client import this module by the same name (`stock`): a type is known across the
cluster by its module and its name, `stock:stock`.
"""

from __future__ import annotations

from dataclasses import dataclass

from tavox import Context, Ref, actor, nobody


@dataclass(frozen=True)
class Receive:
    """Goods arrived: add `count` to the stock; the answer is the new level."""

    count: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Reserve:
    """Take `count` for an order, all or nothing."""

    order: str
    count: int
    reply_to: Ref[Reserved | Short] = nobody()


@dataclass(frozen=True)
class Reserved:
    order: str
    left: int


@dataclass(frozen=True)
class Short:
    """Not enough in stock: nothing was taken. An answer, not an exception: the body goes on."""

    order: str
    wanted: int
    left: int


@dataclass(frozen=True)
class Level:
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Stock:
    level: int = 0
    # Orders already served, so that an order asked again (after a time-out, say) is not taken twice.
    orders: frozenset[str] = frozenset()


Message = Receive | Reserve | Level


@actor(initial=Stock(), durable="write")
async def stock(ctx: Context[Stock, Message]) -> None:
    async for msg in ctx.inbox:
        state = ctx.state.value
        match msg:
            case Receive(count):
                state = await ctx.state.update(lambda s: Stock(s.level + count, s.orders))
                msg.reply_to.tell(state.level)
            case Reserve(order, count) if order in state.orders:
                msg.reply_to.tell(Reserved(order, state.level))  # served already: the same answer again
            case Reserve(order, count) if count > state.level:
                msg.reply_to.tell(Short(order, count, state.level))
            case Reserve(order, count):
                await ctx.state.set(Stock(state.level - count, state.orders | {order}))
                msg.reply_to.tell(Reserved(order, ctx.state.value.level))
            case Level():
                msg.reply_to.tell(state.level)

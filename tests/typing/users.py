"""What a type checker shows a user of tavox: `make test` runs `mypy --strict` on this file.

Nothing here runs. Each `assert_type` fails the check when the type a user sees changes; each
`# type: ignore[...]` marks a mistake the checker must refuse (strict mode refuses an ignore that is not needed).
"""

from __future__ import annotations

from collections.abc import AsyncIterator
from dataclasses import dataclass
from datetime import timedelta
from typing import assert_type

import tavox
from tavox import (
    SQL,
    Actor,
    ActorSystem,
    Askable,
    Awaited,
    Client,
    Cluster,
    Context,
    DefaultedActor,
    Ref,
    Schedule,
    actor,
    nobody,
)
from tavox.collections import Counter, Lease, Queue, Register, Semaphore, Table


@dataclass(frozen=True)
class Deposit:
    amount: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Owner:
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Interest:
    percent: int


@dataclass(frozen=True)
class Book:
    """A message of another actor type: no account takes it."""

    seat: str
    reply_to: Ref[bool] = nobody()


Message = Deposit | Owner | Interest


@actor(initial=0, durable="write", idle_after=timedelta(seconds=5))
async def account(ctx: Context[int, Message]) -> None:
    assert_type(ctx.key, str)
    assert_type(ctx.state.value, int)
    assert_type(ctx.self, Ref[Message])
    assert_type(ctx.inbox, AsyncIterator[Message])
    async for msg in ctx.inbox:
        assert_type(msg, Message)
        match msg:
            case Deposit(amount):
                balance = await ctx.state.update(lambda b: b + amount)
                assert_type(balance, int)
                msg.reply_to.tell(balance)
                msg.reply_to.tell("a text")  # type: ignore[arg-type]
            case Owner():
                msg.reply_to.tell(ctx.key)
            case Interest(percent):
                await ctx.state.set(ctx.state.value * (100 + percent) // 100)
    # A body asks as a ref does: only what the target takes, its answer mapped to one of its own messages.
    ctx.ask(ctx.self, Owner(), lambda owner: Interest(len(owner)))
    ctx.ask(ctx.self, Book("1A"), lambda booked: Interest(1))  # type: ignore[misc]
    schedule = await ctx.schedule("interest", timedelta(days=1), None, Interest(1))
    assert_type(schedule, Schedule[Message])
    await ctx.schedule("wrong", timedelta(days=1), None, Deposit(1, nobody()))
    await ctx.schedule("wrong", timedelta(days=1), None, "no message")  # type: ignore[arg-type]


@actor
async def ledger(ctx: Context[list[int], Deposit]) -> None:
    async for msg in ctx.inbox:
        await ctx.state.set([*ctx.state.value, msg.amount])


@actor(replicas=1, pinned=True)
async def pinned(ctx: Context[None, Owner]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell("here")


assert_type(account, DefaultedActor[int, Message])
assert_type(ledger, Actor[list[int], Deposit])
assert_type(pinned, Actor[None, Owner])
# The two classes are apart at run time, and so they are to the checker.
wrong_class: Actor[int, Message] = account  # type: ignore[assignment]


def answers() -> None:
    # An answer's type is the message's `reply_to`.
    deposit: Askable[int] = Deposit(1)
    owner: Askable[str] = Owner()
    assert_type(Deposit(1).reply_to, Ref[int])
    needs_reply: Askable[int] = Interest(1)  # type: ignore[assignment]


async def user(system: ActorSystem, client: Client) -> None:
    alice = system.ref(account, "alice")
    assert_type(alice, Ref[Message])
    asked = alice.ask(Deposit(5))
    assert_type(asked, Awaited[int])
    assert_type(await asked, int)
    assert_type(await alice.ask(Owner()), str)
    alice.tell(Interest(2))
    alice.tell(3)  # type: ignore[arg-type]
    alice.ask(Interest(2))  # type: ignore[arg-type]
    # A message the ref's actor does not take, though it could be asked of another.
    alice.ask(Book("1A"))  # type: ignore[arg-type]
    assert_type(await system.ref(ledger, "book").ask(Deposit(1)), int)
    system.ref(ledger, "book").ask(Owner())  # type: ignore[arg-type]
    # A ref that takes anything (a reply slot passed on, nobody()) asks anything.
    assert_type(await nobody().ask(Book("1A")), bool)
    assert_type(client.ref(account, "bob"), Ref[Message])
    assert_type(await client.ref(account, "bob").ask(Deposit(1)), int)
    # The answer's type comes from the message, whatever the call's context wants of it.
    print(await alice.ask(Deposit(1)), await alice.ask(Owner()))
    wider: float = await alice.ask(Deposit(1))
    other: str = await alice.ask(Deposit(1))  # type: ignore[arg-type]
    started = system.ref(ledger, "book", initial=[1, 2])
    assert_type(started, Ref[Deposit])
    system.ref(ledger, "book", initial="no list")  # type: ignore[misc]
    assert_type(await system.release(ledger, "book"), bool)
    assert_type(system.node, tavox.NodeId)
    assert_type(system.members, tuple[tavox.Member, ...])
    assert_type(await system.placement(account, "alice"), tavox.Placement)


async def collections(system: ActorSystem, client: Client) -> None:
    # Made on a node or on a client, and nothing else.
    hits = Counter(system, "hits")
    Counter(client, "hits", replicas=5, write="all")
    Counter("hits", "hits")  # type: ignore[arg-type]
    assert_type(await hits.get(), int)
    seats = Register(client, "seat", str)
    assert_type(await seats.get(), str | None)
    await seats.set(1)  # type: ignore[arg-type]
    tags = Table(system, "tags", str, int)
    assert_type(await tags.get("a"), list[int])
    assert_type(await tags.add("a", 1), bool)
    await tags.add("a", "one")  # type: ignore[arg-type]
    async for key, held in tags.items():
        assert_type(key, str)
        # Values, or the generation of a key list_under listed.
        assert_type(held, list[int] | int)
    jobs = Queue(client, "jobs", Deposit)
    assert_type(await jobs.get(), Deposit)
    async with Semaphore(system, "printers", capacity=2).acquire(ttl=30) as lease:
        assert_type(lease, Lease)


async def systems() -> None:
    async with SQL("sqlite://bank.db?mode=rwc") as store, ActorSystem(
        store=store, cluster=Cluster(bind="127.0.0.1:0"), ask_timeout=timedelta(seconds=2)
    ) as system:
        assert_type(system, ActorSystem)
        async with Client(seeds=[system.node.address or ""]) as client:
            assert_type(client, Client)
            await user(system, client)
    ActorSystem(cluster="127.0.0.1:0")  # type: ignore[arg-type]


assert_type(tavox.__version__, str)

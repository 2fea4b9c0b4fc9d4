"""Asks of nodes in a cluster, in one process: each ends, and what it ends with says what is known."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from datetime import timedelta

import pytest

from tavox import ActorSystem, Client, Cluster, Context, Ref, Unavailable, actor, nobody

import cluster_types as ct
from durable_fixture import until
from processes import nobody_listens


async def joined_pair():
    """Two nodes on 127.0.0.1, entered; each lists the other as alive before they are given."""
    first = ActorSystem(cluster=Cluster(bind="127.0.0.1:0"))
    await first.__aenter__()
    second = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=[first.node.address]))
    await second.__aenter__()
    for system in (first, second):
        await until(lambda: sum(m.status == "alive" for m in system.members) == 2, 60)
    return first, second


async def owned_by(asker: ActorSystem, actor, owner: ActorSystem, prefix: str) -> str:
    """A key of `actor` whose owner is `owner`, as `asker` places it."""
    for i in range(1000):
        placement = await asker.placement(actor, f"{prefix}{i}")
        if placement.owner == owner.node:
            return f"{prefix}{i}"
    raise AssertionError(f"no key of {actor.name} is placed on {owner.node}")


async def test_an_ask_answered_on_the_asking_node_is_no_longer_in_flight():
    # The asked body on the other node passes the reply on to a key of the asking node, whose answer
    # settles the ask there, without the node task: it must not keep the ask as in flight.
    first, second = await joined_pair()
    try:
        passing = await owned_by(first, ct.passer, second, "p")
        kept = await owned_by(first, ct.register, first, "r")
        for value in range(3):
            assert await first.ref(ct.passer, passing).ask(ct.Pass(kept, value)) == ct.Where(value, first.node.address)
        await until(lambda: first._held()["in_flight"] == 0)
    finally:
        await second.__aexit__(None, None, None)
        await first.__aexit__(None, None, None)


async def test_an_ask_made_while_entering_keeps_its_own_deadline():
    # The client's seed is dead: its start goes on trying, and an ask made meanwhile times out when its
    # own time-out, counted from when it was made, has passed.
    client = Client(seeds=[nobody_listens()], ask_timeout=timedelta(milliseconds=100))
    entering = asyncio.ensure_future(client.__aenter__())
    try:
        ref = client.ref(ct.register, "k")
        with pytest.raises(TimeoutError, match="^the answer did not arrive in time$"):
            await asyncio.wait_for(ref.ask(ct.Read()), 60)
    finally:
        entering.cancel()


async def test_a_start_that_ends_without_joining_settles_what_it_held_back():
    client = Client(seeds=[nobody_listens()], ask_timeout=timedelta(hours=1))
    entering = asyncio.ensure_future(client.__aenter__())
    ref = client.ref(ct.register, "k")
    asked = asyncio.ensure_future(ref.ask(ct.Read()))
    await asyncio.sleep(0.05)
    assert not asked.done()
    entering.cancel()
    with pytest.raises(Unavailable, match="^the node did not join its cluster$"):
        await asyncio.wait_for(asked, 60)


@dataclass(frozen=True)
class Hold:
    reply_to: Ref[int] = nobody()


@actor(initial=0)
async def closed(ctx: Context[int, Hold]) -> None:
    async for _ in ctx.inbox:
        raise Unavailable("the ledger is closed")


async def test_an_unavailable_answer_names_its_cause_across_the_cluster():
    # Asked from one node of keys the other owns: the cause, and whether the message may have been
    # applied, travel with the answer.
    first, second = await joined_pair()
    try:
        cases = [
            # The owner has no store for a durable type: refused before its body saw it.
            (ct.account, ct.Read(), "did not process the message: the store could not be read: this system has no "
                                    "store, which a durable type needs: pass store= to its ActorSystem"),
            # The body raised Unavailable while handling it: what it wrote before is kept.
            (closed, Hold(), "stopped handling the message before it answered, so it may or may not have been "
                             "processed: the ledger is closed"),
        ]
        for i, (kind, message, cause) in enumerate(cases):
            key = await owned_by(first, kind, second, f"c{i}")
            with pytest.raises(Unavailable) as raised:
                await first.ref(kind, key).ask(message)
            assert str(raised.value) == f"{kind.name}/{key} {cause}"
    finally:
        await second.__aexit__(None, None, None)
        await first.__aexit__(None, None, None)

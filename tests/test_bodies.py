"""The body's API: merged sources, work piped back as messages, state writes and their awaitables,
how a run's end treats what waits, early cancellations and the chain an ask carries."""

import asyncio
from datetime import timedelta

import pytest

import tavox
from tavox import ActorSystem, Backoff, replicas
import bodies_fixture
from bodies_fixture import (
    SOURCES,
    Fetch,
    Note,
    Ping,
    Put,
    Read,
    Remove,
    bare,
    chains,
    from_queue,
    handing,
    keeper,
    SLOTS,
    merger,
    piper,
    quitter,
    store,
    stubborn,
    unawaited,
)
from actors_fixture import Add, Boom, Get, Slow, counter
from durable_fixture import MemoryStore


class Events(list):
    def __call__(self, event):
        self.append(event)

    def of(self, cls):
        return [e for e in self if isinstance(e, cls)]


async def test_a_merged_source_and_the_messages_arrive_in_order():
    queue: asyncio.Queue = asyncio.Queue()
    SOURCES["m"] = from_queue(queue)
    async with ActorSystem() as system:
        m = system.ref(merger, "m")
        m.tell(Note("a"))
        await asyncio.sleep(0.01)
        queue.put_nowait("x")
        await asyncio.sleep(0.01)
        m.tell(Note("b"))
        queue.put_nowait("y")
        await asyncio.sleep(0.01)
        assert await m.ask(Fetch()) == ("note a", "item x", "note b", "item y")
        queue.put_nowait(None)  # the source ends, and so does the body's loop


async def test_work_handed_to_the_loop_comes_back_as_messages():
    events = Events()
    async with ActorSystem(observer=events, ask_timeout=timedelta(seconds=1)) as system:
        p = system.ref(piper, "p")
        for text in ("work", "fail", "ask", "drop"):
            p.tell(Note(text))
        for _ in range(50):
            if len(await p.ask(Fetch())) == 3 and events.of(tavox.MessageDropped):
                break
            await asyncio.sleep(0.01)
        assert sorted(await p.ask(Fetch())) == ["asked 0", "failed ValueError", "mapped done"]
        assert [e.reason for e in events.of(tavox.MessageDropped)] == [
            "the work handed to to_self raised ValueError: bad work"
        ]
        assert system._held()["tasks"] == 0


async def test_state_writes_resolve_to_what_the_parts_say():
    async with ActorSystem() as system:
        s = system.ref(store, "s")
        assert await s.ask(Put(1)) == 7  # update with an awaitable change: 5 + 1, then + 1
        assert await s.ask(Remove()) == "5"  # deleted: the type's initial again
        assert await s.ask(Put(9, wait=False)) is None
        # The run returned before its write landed; the write still holds.
        assert await s.ask(Read()) == "9"
        b = system.ref(bare, "b", initial=3)
        assert await b.ask(Remove()) == (
            f"the state of {bare.name}/b was deleted, and its type has no default to go on from"
        )
        assert (system.stats().writes_confirmed, await system._stored()) == (4, [(store.name, "s", False)])


async def test_a_run_that_ends_with_writes_in_flight_goes_on_once_they_settle():
    events = Events()
    memory = MemoryStore()
    memory.delays["save"] = 0.05  # the body's task ends before its write is confirmed
    async with ActorSystem(store=memory, observer=events, ask_timeout=timedelta(seconds=5)) as system:
        # It returned: with nothing queued the key ends, keeping what it wrote.
        w = system.ref(unawaited, "w")
        assert await w.ask(Put(3, False)) is None
        for _ in range(500):
            if not system.activations():
                break
            await asyncio.sleep(0.01)
        assert system.activations() == ()
        assert await w.ask(Read()) == "3"
        # It raised: its failure answers the ask once the write is confirmed.
        with pytest.raises(tavox.ActorFailed, match="raised ValueError: after writing 4"):
            await system.ref(unawaited, "r").ask(Put(4, True))
    assert len(events.of(tavox.ActivationFailed)) == 1


async def test_a_body_that_returns_without_reading_refuses_what_waits():
    events = Events()
    async with ActorSystem(observer=events) as system:
        q = system.ref(quitter, "q")
        asks = [asyncio.ensure_future(q.ask(Ping())) for _ in range(2)]
        q.tell(Note("t"))
        for ask in asks:
            with pytest.raises(tavox.Unavailable,
                               match=f"^{quitter.name}/q did not process the message: the body ended without reading it$"):
                await ask
    assert [e.reason for e in events.of(tavox.MessageDropped)] == ["the body ended without reading it"]


async def test_a_release_during_the_backoff_ends_the_key_without_a_new_run():
    backoff = Backoff(first=timedelta(milliseconds=100), limit=timedelta(milliseconds=100))
    events = Events()
    async with ActorSystem(backoff=backoff, observer=events) as system:
        a = system.ref(counter, "a")
        with pytest.raises(tavox.ActorFailed):
            await a.ask(Boom("x"))
        assert await system.release(counter, "a") is True
        assert system.activations() == ()
    assert len(events.of(tavox.ActivationFailed)) == 1


async def test_an_idle_inbox_ends_after_idle_after():
    loop = asyncio.get_running_loop()
    async with ActorSystem(idle_after=timedelta(milliseconds=100)) as system:
        a = system.ref(counter, "a")
        await a.ask(Add(1))
        started = loop.time()
        while system.activations():
            await asyncio.sleep(0.005)
        assert 0.09 <= loop.time() - started < 1


async def test_shutting_down_with_a_tell_in_hand_reports_it():
    events = Events()
    async with ActorSystem(observer=events, leave_timeout=timedelta(milliseconds=50)) as system:
        system.ref(counter, "a").tell(Slow(1))
        await asyncio.sleep(0.01)
    assert [e.reason for e in events.of(tavox.MessageDropped)] == ["the node is shutting down"]


async def test_leaving_waits_at_most_leave_timeout_for_what_does_not_end():
    # A run backing off for an hour, and a body that goes on through its cancellation: the exit releases
    # them once leave_timeout has passed, and goes on without them.
    bodies_fixture.LET_GO = asyncio.Event()
    backoff = Backoff(first=timedelta(hours=1), limit=timedelta(hours=1))
    events = Events()
    system = ActorSystem(backoff=backoff, observer=events, leave_timeout=timedelta(milliseconds=100))
    await system.__aenter__()
    try:
        with pytest.raises(tavox.ActorFailed):
            await system.ref(counter, "backing-off").ask(Boom("x"))
        held = asyncio.ensure_future(system.ref(stubborn, "held").ask(Ping()))
        while system._queued(stubborn, "held") != 0:
            await asyncio.sleep(0.005)
        await asyncio.wait_for(system.__aexit__(None, None, None), 60)
        with pytest.raises(tavox.Unavailable):
            await held
        ended = {(e.actor, e.key) for e in events.of(tavox.ActivationEnded)}
        assert ended == {(counter.name, "backing-off"), (stubborn.name, "held")}
    finally:
        bodies_fixture.LET_GO.set()
        await asyncio.sleep(0.01)


async def test_after_leaving_a_system_refuses_new_intake():
    events = Events()
    async with ActorSystem(observer=events) as system:
        a = system.ref(counter, "a")
        await a.ask(Add(1))
    with pytest.raises(RuntimeError, match="the system has stopped"):
        a.tell(Add(1))


async def test_a_cancellation_that_finds_nothing_is_remembered_until_the_ask_timeout():
    async with ActorSystem(ask_timeout=timedelta(milliseconds=50)) as system:
        k = system.ref(keeper, "k")
        assert await k.ask(Ping()) == "pong"
        (slot,) = SLOTS[-1:]
        assert repr(slot).startswith("Ref(reply ") and repr(slot).endswith(" to local)")
        # The answer overtook the cancellation: it is remembered in case its ask is still on its way.
        system._cancel(keeper, "k", slot)
        system._cancel(keeper, "k", tavox.nobody())  # reaching nobody: nothing happens
        assert system._held()["cancels"] == 1
        await asyncio.sleep(0.06)
        assert await k.ask(Ping()) == "pong"
        # Expired entries go when the next cancellation is recorded.
        system._cancel(keeper, "k", SLOTS[-1])
        assert system._held()["cancels"] == 1


async def test_early_cancellations_are_bounded():
    # A peer may send cancellations of asks that never come: each is kept
    # until its ask time-out, at most 100,000 at a time, the first to expire
    # going first.
    async with ActorSystem(ask_timeout=timedelta(minutes=5)) as system:
        for i in range(100_000 + 50):
            system._cancel(keeper, "k", system.ref(keeper, f"r{i}"))
        assert system._held()["cancels"] == 100_000


async def test_the_chain_names_the_bodies_that_wait_and_follows_the_reading_task():
    async with ActorSystem() as system:
        assert system._chain() == []
        assert await system.ref(chains, "c").ask(Ping()) == f"{chains.name}/c"
        assert await system.ref(handing, "h").ask(Ping()) == f"{handing.name}/h"


def test_replicas_of_a_key_on_given_nodes():
    import uuid

    nodes = [tavox.NodeId(f"127.0.0.1:{7000 + i}", uuid.UUID(int=i + 1)) for i in range(5)]
    three = replicas("a", "k", nodes, 3)
    assert len(three) == 3 and len(set(three)) == 3 and set(three) <= set(nodes)
    assert replicas("a", "k", nodes + nodes, 3) == three
    assert replicas("a", "k", nodes[::-1], 3) == three
    assert replicas("a", "k", nodes, 9) == replicas("a", "k", nodes, 5) and len(replicas("a", "k", nodes, 9)) == 5
    assert replicas("a", "k", [], 3) == [] and replicas("a", "k", nodes, 0) == []

    class Short:
        address = None
        incarnation = type("I", (), {"bytes": b"x" * 15})()

    with pytest.raises(ValueError, match="an incarnation is sixteen bytes"):
        replicas("a", "k", [Short()], 1)

"""Durable types on a node without a cluster: the calls a store object sees under write-through and with a
period, the failures and time-outs of the store and their retries, a deleted key's record, a graceful exit
that saves what waits, and the statistics and events of it all."""

import asyncio
from datetime import timedelta

import msgpack
import pytest

import tavox
from tavox import ActorSystem, Unavailable
from durable_fixture import Add, Erase, Events, Get, MemoryStore, pages, periodic, slow, through, until, version


def counted(value: int) -> dict[str, bytes]:
    return {".": msgpack.packb(value)}


A = through.name
P = periodic.name


async def test_write_through_saves_every_write_and_loads_only_a_key_it_does_not_know():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        a = system.ref(through, "a")
        assert [await a.ask(Add(2)), await a.ask(Add(3))] == [2, 5]
        assert await system.release(through, "a") is True
        # The key is known here now: its next activation reads it from the node.
        assert await a.ask(Get()) == 5
        # The ending's last write is saved as well.
        assert [(c[0], c[3] if c[0] == "save" else None) for c in store.calls] == [
            ("load", None),
            ("save", version(1, 1)),
            ("save", version(1, 2)),
            ("save", version(1, 3)),
        ]
        assert pages(store.records[(A, "a")][1]) == counted(5)
        assert system.stats().writes_confirmed == 3

    # A deletion: the record of no state at once, and its drop leave_timeout later.
    store = MemoryStore()
    async with ActorSystem(store=store, leave_timeout=timedelta(milliseconds=100)) as system:
        b = system.ref(through, "b")
        await b.ask(Add(1))
        assert await b.ask(Erase()) == 0
        assert store.calls[-1] == ("save", A, "b", version(1, 2), None)
        await until(lambda: store.named("drop"))
        assert store.named("drop") == [("drop", A, "b", version(1, 2))]
        assert (A, "b") not in store.records
        # Dropped, the node forgets the tombstone too.
        await asyncio.sleep(0.02)
        assert [k for k in await system._stored() if k[1] == "b"] == []


async def test_a_period_saves_the_last_state_once_and_an_ending_saves_at_once():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        p = system.ref(periodic, "p")
        for n in range(1, 4):
            await p.ask(Add(n))
        assert store.named("save") == []
        await until(lambda: store.named("save"))
        assert store.named("save") == [("save", P, "p", version(1, 3), store.records[(P, "p")][1])]
        assert pages(store.records[(P, "p")][1]) == counted(6)
        # A write plans a flush; the ending's write saves at once, and the planned
        # flush then finds nothing to save.
        await p.ask(Add(4))
        assert await system.release(periodic, "p") is True
        assert [c[3] for c in store.named("save")] == [version(1, 3), version(1, 5)]
        await asyncio.sleep(0.3)
        assert [c[3] for c in store.named("save")] == [version(1, 3), version(1, 5)]
        assert pages(store.records[(P, "p")][1]) == counted(10)
    assert [c[0] for c in store.calls] == ["load", "save", "save"]


async def test_a_stored_record_comes_back_after_a_restart():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        await system.ref(through, "k").ask(Add(40))
    async with ActorSystem(store=store) as system:
        assert await system.ref(through, "k").ask(Add(2)) == 42
        # The restored key counts its writes in the round after the stored one.
        assert store.calls[-1][3] == version(2, 1)


async def test_store_failures_reach_the_caller_and_the_observer():
    store = MemoryStore()
    events = Events()
    async with ActorSystem(store=store, observer=events) as system:
        store.fail("load", ValueError("the disk is gone"))
        with pytest.raises(Unavailable, match=f"^{A}/x did not process the message: the store could not be read: "
                                              "ValueError: the disk is gone$"):
            await system.ref(through, "x").ask(Get())
        [failed] = events.of(tavox.WriteFailed)
        assert failed == tavox.WriteFailed(
            A, "x", "activate", "unavailable", f"{A}/x: the store could not be read: ValueError: the disk is gone"
        )

        # A write-through write the store refused: the body learns it and it is not counted as
        # confirmed. The body's state stays what was confirmed, and the ending writes that.
        a = system.ref(through, "a")
        assert await a.ask(Add(1)) == 1
        store.fail("save", OSError("no space left"))
        assert await a.ask(Add(1)) == f"{A}/a: the store did not keep the write: OSError: no space left"
        stats = system.stats()
        assert (stats.writes_confirmed, stats.writes_failed) == (1, 1)
        assert events.of(tavox.WriteFailed)[-1].operation == "write"
        assert await a.ask(Get()) == 1
        assert await system.release(through, "a") is True
        assert await a.ask(Get()) == 1
        assert pages(store.records[(A, "a")][1]) == counted(1)


async def test_a_failed_flush_is_retried_each_period_with_the_state_of_then():
    store = MemoryStore()
    events = Events()
    async with ActorSystem(store=store, observer=events) as system:
        p = system.ref(periodic, "p")
        await p.ask(Add(1))
        store.fail("save", *(RuntimeError(f"try {n}") for n in range(3)))
        await until(lambda: len(events.of(tavox.WriteFailed)) == 1)
        await p.ask(Add(1))
        await until(lambda: (P, "p") in store.records)
        texts = [e.text for e in events.of(tavox.WriteFailed)]
        assert texts == [f"{P}/p: the store did not keep a write: RuntimeError: try {n}" for n in range(3)]
        assert len(store.named("save")) == 4
        assert pages(store.records[(P, "p")][1]) == counted(2)


async def test_a_failed_drop_is_retried_and_a_later_write_keeps_the_key():
    store = MemoryStore()
    events = Events()
    async with ActorSystem(store=store, observer=events, leave_timeout=timedelta(milliseconds=100)) as system:
        a = system.ref(through, "a")
        await a.ask(Add(1))
        store.fail("drop", ConnectionError("reset"))
        await a.ask(Erase())
        await until(lambda: events.of(tavox.WriteFailed))
        assert events.of(tavox.WriteFailed)[0].text == f"{A}/a: the store did not forget the deletion: ConnectionError: reset"
        # Written again before the drop succeeds: the drop leaves the new record and the node's entry alone.
        await a.ask(Add(7))
        await until(lambda: len(store.named("drop")) == 2)
        await asyncio.sleep(0.05)
        assert pages(store.records[(A, "a")][1]) == counted(7)
        assert await system._stored() == [(A, "a", False)]


async def test_what_a_store_answers_and_raises_reads_as_the_failure_it_is():
    class Unnamed(type):
        @property
        def __name__(cls):
            raise AttributeError("no name")

    class Nameless(Exception, metaclass=Unnamed):
        pass

    class Mute(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class Answers(MemoryStore):
        def __init__(self, answer):
            super().__init__()
            self.answer = answer

        async def load(self, actor, key):
            return self.answer

    class Plain(MemoryStore):
        def load(self, actor, key):
            return None

    class Raises(MemoryStore):
        def __init__(self, error):
            super().__init__()
            self.error = error

        async def load(self, actor, key):
            raise self.error

    cases = [
        (Answers([version(1, 1), None]), "load answered [b'"),
        (Answers((version(1, 1), None, None)), "which is neither None nor a (version: bytes, state: bytes | None) pair"),
        (Answers((version(1, 1), 5)), "load answered (b'"),
        (Answers((bytes(31), None)), "load answered a record this version of tavox cannot read: "),
        (Plain(), "TypeError: "),
        (Raises(Nameless("x")), "an exception: x"),
        (Raises(Mute()), "Mute: "),
    ]
    for store, text in cases:
        events = Events()
        async with ActorSystem(store=store, observer=events) as system:
            with pytest.raises(Unavailable):
                await system.ref(through, "k").ask(Get())
            await until(lambda: events.of(tavox.WriteFailed))
            reason = events.of(tavox.WriteFailed)[0].text
            assert reason.startswith(f"{A}/k: the store could not be read: ")
            assert text in reason, (store, reason)
            if isinstance(store, Raises) and isinstance(store.error, Mute):
                assert reason.endswith("Mute: ")


async def test_a_store_that_does_not_answer_in_time_and_a_system_without_a_store():
    store = MemoryStore()
    store.delays["save"] = 1.0
    async with ActorSystem(store=store, write_timeout=timedelta(milliseconds=100)) as system:
        reason = await system.ref(through, "t").ask(Add(1))
        assert reason == f"{A}/t: the store did not keep the write: it did not answer within 0.1 s"
    # Without a store a durable key the node does not know cannot be read.
    events = Events()
    async with ActorSystem(observer=events) as system:
        with pytest.raises(Unavailable):
            await system.ref(through, "n").ask(Add(1))
    assert [e.text for e in events.of(tavox.WriteFailed)] == [
        f"{A}/n: the store could not be read: this system has no store, which a durable type needs: "
        "pass store= to its ActorSystem"
    ]


async def test_a_password_in_a_store_error_is_left_out_of_what_is_reported():
    # The text keeps the store's own words; only the password a URL or a password= pair names is masked.
    cases = [
        ("could not connect to postgresql://app:hunter2@db:5432/prod", "could not connect to postgresql://app:***@db:5432/prod"),
        ("host=db user=app password=hunter2 dbname=prod", "host=db user=app password=*** dbname=prod"),
        ("dsn 'mysql://root:hunter2:x@10.0.0.1/x' refused", "dsn 'mysql://root:***@10.0.0.1/x' refused"),
        ("Password='hunter2 two' was refused", "Password=*** was refused"),
        ("no password here, just postgresql://db/prod", "no password here, just postgresql://db/prod"),
    ]
    for message, shown in cases:
        store = MemoryStore()
        store.fail("save", ConnectionError(message))
        async with ActorSystem(store=store) as system:
            reason = await system.ref(through, "s").ask(Add(1))
        assert reason == f"{A}/s: the store did not keep the write: ConnectionError: {shown}"


async def test_a_revived_key_is_saved_past_its_deletion_and_its_drop_leaves_it():
    # The deletion's save fails, so a flush is planned when the key comes back
    # with its default state; that flush must not save it as the deletion.
    store = MemoryStore()
    async with ActorSystem(store=store, leave_timeout=timedelta(milliseconds=300)) as system:
        p = system.ref(periodic, "r")
        await p.ask(Add(5))
        store.fail("save", OSError("once"))
        await p.ask(Erase())
        [deletion] = store.named("save")
        assert deletion[4] is None
        assert await system.release(periodic, "r") is True
        assert await p.ask(Get()) == 0
        await until(lambda: store.named("drop"))
        await asyncio.sleep(0.05)
        kept_version, kept_state = store.records[(P, "r")]
        assert kept_version > deletion[3]
        assert pages(kept_state) == counted(0)
        assert await system._stored() == [(P, "r", False)]


async def test_a_graceful_exit_saves_every_write_that_waits_for_its_period():
    store = MemoryStore()
    store.delays["save"] = 0.05
    async with ActorSystem(store=store) as system:
        keys = [system.ref(slow, f"k{i}") for i in range(20)]
        await asyncio.gather(*(k.ask(Add(i + 1)) for i, k in enumerate(keys)))
        await keys[0].ask(Add(100))
        assert store.named("save") == []
    assert {key: pages(state) for (_, key), (_, state) in store.records.items()} == {
        f"k{i}": counted(i + 1 + (100 if i == 0 else 0)) for i in range(20)
    }


async def test_the_event_mask_is_honoured_and_an_observer_without_wants_gets_everything():
    class Only:
        def __init__(self, *classes):
            self.classes, self.seen = classes, []

        def wants(self, cls):
            return cls in self.classes

        def __call__(self, event):
            self.seen.append(event)

    store = MemoryStore()
    store.fail("load", ValueError("x"))
    failures = Only(tavox.WriteFailed)
    async with ActorSystem(store=store, observer=failures) as system:
        with pytest.raises(Unavailable):
            await system.ref(through, "k").ask(Get())
        await system.ref(through, "j").ask(Add(1))
        await asyncio.sleep(0.01)
    assert [type(e) for e in failures.seen] == [tavox.WriteFailed]

    everything = Events()
    store = MemoryStore()
    store.fail("load", ValueError("x"))
    async with ActorSystem(store=store, observer=everything) as system:
        with pytest.raises(Unavailable):
            await system.ref(through, "k").ask(Get())
        await system.ref(through, "j").ask(Add(1))
        await system.release(through, "j")
    assert {type(e) for e in everything} == {tavox.ActivationStarted, tavox.ActivationEnded, tavox.WriteFailed}

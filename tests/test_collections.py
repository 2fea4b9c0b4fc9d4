"""The durable collections on one node, through the package API and through their messages: the answers
their native bodies give, refusals that change nothing, a table that splits while it is used, a queue
with many producers and consumers, and how their keys step, idle out and end."""

import asyncio
import random
import time
from dataclasses import dataclass
from datetime import timedelta

import pytest

from tavox import ActorFailed, ActorSystem, Context, Ref, actor, nobody
from tavox import collections as tc
from tavox.collections import (
    Barrier,
    Counter,
    Entry,
    NotAcquired,
    Queue,
    Register,
    Semaphore,
    Status,
    Table,
)


def stored(rows, actor_type):
    """The kept keys of one type: key -> whether what is kept is a deletion."""
    return {key: deleted for name, key, deleted in rows if name == actor_type.name}


async def test_a_counter_adds_resets_and_keeps_its_value():
    async with ActorSystem() as system:
        hits = Counter(system, "hits")
        assert await hits.get() == 0
        await hits.add(5)
        await hits.add(-7)
        assert await hits.get() == -2
        await asyncio.gather(*(hits.add() for _ in range(300)))
        assert await hits.get() == 298
        # The value is written before the answer: it outlives the activation.
        assert await system.release(tc.counter.actor, "hits")
        assert await hits.get() == 298
        await hits.reset()
        assert await hits.get() == 0
        ref = system.ref(tc.counter.actor, "wrap")
        await ref.ask(tc.counter.Add(2**63 - 1))
        await ref.ask(tc.counter.Add(1))
        assert await ref.ask(tc.counter.Get()) == -(2**63)


async def test_a_key_whose_state_needs_no_record_leaves_none():
    async with ActorSystem() as system:
        zero, five = Counter(system, "zero"), Counter(system, "five")
        await zero.add(3)
        await zero.add(-3)
        await five.add(5)
        assert await system.release(tc.counter.actor, "zero")
        assert await system.release(tc.counter.actor, "five")
        kept = stored(await system._stored(), tc.counter.actor)
        assert kept.get("zero", True) is True
        assert kept["five"] is False


async def test_a_register_answers_as_its_table_says():
    async with ActorSystem() as system:
        ref = system.ref(tc.register.actor, "r")
        steps = [
            (tc.register.Get(), None),
            (tc.register.GetAndSet(b"a"), None),
            (tc.register.Get(), b"a"),
            (tc.register.Put(b"b"), None),
            (tc.register.GetAndSet(b""), b"b"),
            (tc.register.CompareAndSet(None, b"c"), False),  # an empty value is a value
            (tc.register.CompareAndSet(b"", b"c"), True),
            (tc.register.CompareAndSet(b"x", b"d"), False),
            (tc.register.Put(None), None),
            (tc.register.CompareAndSet(None, b"e"), True),
            (tc.register.CompareAndSet(None, b"e"), False),
            (tc.register.Get(), b"e"),
        ]
        for message, answer in steps:
            assert await ref.ask(message) == answer, message

        names = Register(system, "names", str)
        assert await names.get() is None
        assert await names.swap("ada") is None
        assert await names.compare_and_set("ada", "grace")
        assert not await names.compare_and_set("ada", "alan")
        assert await names.get() == "grace"
        await names.set(None)
        assert await names.get() is None


async def test_an_entry_is_filled_again_only_under_the_next_generation():
    async with ActorSystem() as system:
        slot = Entry(system, "slot", str)
        assert not await slot.contains()
        fresh = await slot.put("a", 0)  # an empty entry names the generation to list
        assert fresh > 0
        assert await slot.put("a", fresh + 1) == fresh
        assert await slot.put("a", fresh) == 0
        assert await slot.get() == "a"
        assert await slot.put("b", 12345) == 0  # a held value is overwritten freely
        assert await slot.remove() == (True, fresh)
        assert await slot.remove() == (False, await slot.retire(0))
        assert not await slot.contains()
        generation = await slot.retire(2**62)
        assert generation == 2**62
        assert await slot.retire(5) == 2**62
        assert await slot.put("c", 5) == 2**62 + 1
        await slot.set("c")
        assert await slot.retire(2**63 - 1) == 0
        assert await slot.get() == "c"
        # A removal deletes the key's record, and its activation's end writes nothing back.
        assert (await slot.remove())[0]
        assert await system.release(tc.entry.actor, "slot")
        assert stored(await system._stored(), tc.entry.actor).get("slot", True) is True


async def test_a_key_that_rested_once_still_gives_up_a_party_at_its_own_deadline():
    # The key rests long enough to set its idle deadline, then takes a party
    # whose deadline lies past it: it waits for that deadline rather than
    # idle out with the party unanswered.
    async with ActorSystem(idle_after=timedelta(milliseconds=300), ask_timeout=timedelta(seconds=5)) as system:
        late = Barrier(system, "late", 2)
        assert await late.waiting() == 0
        await asyncio.sleep(0.1)
        assert await late.wait(0.6) is False


async def test_barrier_parties_meet_or_give_up_at_their_deadline():
    async with ActorSystem() as system:
        pair = Barrier(system, "pair", 2)
        assert await asyncio.gather(pair.wait(5), pair.wait(timedelta(seconds=5))) == [True, True]

        alone = Barrier(system, "alone", 2)
        started = time.monotonic()
        assert await alone.wait(0.2) is False  # the key's own wake-up answers it
        assert 0.15 < time.monotonic() - started < 5
        assert await alone.waiting() == 0

        ref = system.ref(tc.barrier.actor, "repeat")
        party = b"p" * 16
        until = time.time() + 30
        assert await ref.ask(tc.barrier.Arrive(party, 1, until)) is True
        # A party of a completed round is answered at once, without joining a new one.
        assert await ref.ask(tc.barrier.Arrive(party, 2, until)) is True
        assert await ref.ask(tc.barrier.Waiting()) == 0
        assert await ref.ask(tc.barrier.Cancel(party)) is True
        assert await ref.ask(tc.barrier.Arrive(b"q" * 16, 2, time.time() - 1)) is False
        with pytest.raises(ValueError):
            Barrier(system, "none", 0)
        # A deadline that never comes is refused at the call, not asked again for ever.
        with pytest.raises(ValueError, match="^timeout is inf, which is not a finite number of seconds$"):
            await asyncio.wait_for(pair.wait(float("inf")), 60)


async def test_a_released_barrier_ends_only_after_its_wake_ups():
    async with ActorSystem() as system:
        late = Barrier(system, "late", 2)
        waiting = asyncio.ensure_future(late.wait(0.3))
        await asyncio.sleep(0.05)
        started = time.monotonic()
        assert await system.release(tc.barrier.actor, "late")
        assert time.monotonic() - started > 0.15
        assert await waiting is False
        assert [a for a in system.activations() if a.key == "late"] == []


async def test_a_semaphore_grants_first_in_line_first():
    async with ActorSystem() as system:
        sem = Semaphore(system, "sem", 3)
        a = await sem.acquire(2)
        assert a.token == 1
        b = asyncio.ensure_future(_acquire(sem, 2))
        c = asyncio.ensure_future(_acquire(sem, 1))
        await asyncio.sleep(0.05)
        # One permit is free, but the acquire of two is ahead of it.
        assert await sem.status() == Status(capacity=3, available=1, waiting=2)
        assert not b.done() and not c.done()
        await a.release()
        lease_b, lease_c = await b, await c
        assert (lease_b.token, lease_c.token) == (2, 3)
        assert await sem.status() == Status(capacity=3, available=0, waiting=0)
        # Asking again with a held lease's id gives that lease back.
        again = await sem.acquire(2, lease_id=lease_b.lease_id)
        assert again.token == 2
        await lease_b.release()
        await lease_c.release()
        with pytest.raises(NotAcquired):
            await sem.acquire(4)
        async with sem.acquire(3, ttl=0.2) as held:
            with pytest.raises(NotAcquired):
                await sem.acquire(1, wait=0)
            await asyncio.sleep(0.5)  # renewed while the block runs
            assert await held.renew()
        assert await sem.status() == Status(capacity=3, available=3, waiting=0)


async def _acquire(sem, n):
    return await sem.acquire(n)


async def test_a_lease_that_is_not_renewed_lapses_and_the_next_in_line_gets_it():
    async with ActorSystem() as system:
        sem = Semaphore(system, "lapse", 1)
        first = await sem.acquire(ttl=0.2)
        started = time.monotonic()
        second = await sem.acquire(wait=5)
        assert 0.1 < time.monotonic() - started < 5
        assert second.token == first.token + 1
        assert not await first.renew()
        ref = system.ref(tc.semaphore.actor, "lapse")
        denied = await ref.ask(tc.semaphore.Acquire(1, 10.0, "w", 0.1))
        assert denied == tc.Denied("w")
        # A semaphore keeps the capacity it was created with.
        assert (await Semaphore(system, "lapse", 5).status()).capacity == 1
        assert (await system.ref(tc.semaphore.actor, "new").ask(tc.semaphore.Get())) == Status(0, 0, 0)


async def test_refused_messages_change_nothing_and_answer_nobody():
    async with ActorSystem(ask_timeout=timedelta(milliseconds=200)) as system:
        hits = Counter(system, "hits")
        await hits.add(4)
        ref = system.ref(tc.counter.actor, "hits")
        with pytest.raises(TimeoutError):
            await ref.ask(tc.counter.Add(2**63))  # beyond a signed 64-bit delta
        assert await hits.get() == 4
        sem = system.ref(tc.semaphore.actor, "s", initial=tc.semaphore.State(1))
        with pytest.raises(TimeoutError):
            await sem.ask(tc.semaphore.Acquire(1, float("nan")))
        assert await sem.ask(tc.semaphore.Get()) == Status(1, 1, 0)


async def test_a_table_maps_keys_to_sets_of_values():
    async with ActorSystem() as system:
        tags = Table(system, "tags", str, str)
        assert await tags.add("a", "x")
        assert not await tags.add("a", "x")
        assert await tags.add("a", "y")
        assert await tags.add("b", "z")
        assert await tags.get("a") == ["x", "y"]
        assert await tags.get("missing") == []
        assert await tags.size() == 3
        assert await tags.remove("a", "nope") == 0
        assert await tags.remove("a", "x") == 1
        assert await tags.remove("a") == 1
        assert await tags.get("a") == []
        assert await tags.list_under("l", 7)
        assert not await tags.list_under("l", 5)
        assert not await tags.unlist("l", 6)
        assert await tags.unlist("l", 7)
        assert dict([item async for item in tags.items()]) == {"b": ["z"]}
        assert await tags.clear() == 1
        assert await tags.size() == 0


@pytest.mark.parametrize(
    "kind, key, other, value",
    [
        (str, "listed", "other", "v"),
        # Values that are written as the very bytes of a generation's integer.
        (int, 3, 4, 7),
        (bytes, b"listed", b"other", b"\x07"),
    ],
)
async def test_a_listed_key_has_no_values_and_items_give_its_generation(kind, key, other, value):
    async with ActorSystem() as system:
        table = Table(system, "listings", kind, kind)
        assert await table.list_under(key, 7)
        assert await table.add(other, value)
        assert await table.get(key) == []
        assert await table.get(other) == [value]
        assert dict([item async for item in table.items()]) == {key: 7, other: [value]}
        assert await table.list_under(key, 300)
        assert dict([item async for item in table.items()])[key] == 300
        # A value is never taken for a generation: listing its key under an earlier one replaces it.
        assert await table.list_under(other, 5)
        assert dict([item async for item in table.items()])[other] == 5
        assert await table.unlist(other, 5)
        assert await table.get(other) == []


async def test_a_table_splits_segment_by_segment_while_it_is_read_and_written():
    async with ActorSystem() as system:
        table = Table(system, "big", int, int)
        keys = list(range(2500))
        random.Random(7).shuffle(keys)

        async def writer(part):
            for k in part:
                assert await table.add(k, k * 2)
                assert await table.get(k) == [k * 2]

        await asyncio.gather(*(writer(keys[i::8]) for i in range(8)))
        segments = await system.ref(tc.table.actor, "big").ask(tc.table.Segments())
        assert segments > 1
        for k in range(0, 2500, 7):
            assert await table.get(k) == [k * 2]
        assert await table.size() == 2500
        items = [item async for item in table.items()]
        assert sorted(k for k, _ in items) == list(range(2500))
        # No segment holds more than the few keys past the bound that raced its growth.
        for i in range(segments):
            size = await system.ref(tc.table_segment.actor, f"big/{i}").ask(tc.table_segment.Size())
            assert size[1] < 2500


async def test_a_queue_is_first_in_first_out_across_producers_and_consumers():
    async with ActorSystem() as system:
        jobs = Queue(system, "jobs", tuple[int, int, bytes])
        producers, each = 4, 150
        filler = bytes(9000)  # a segment that holds a handful of these seals

        async def produce(p, items):
            for i in items:
                await jobs.put((p, i, filler))

        taken = []

        async def consume():
            while len(taken) < producers * each:
                got = await jobs.take(3)
                if not got:
                    await asyncio.sleep(0.001)
                for p, i, _ in got:
                    taken.append((p, i))

        # Producers ahead of the consumers fill segment after segment; then both run at once.
        await asyncio.gather(*(produce(p, range(100)) for p in range(producers)))
        await asyncio.gather(*(produce(p, range(100, each)) for p in range(producers)), *(consume() for _ in range(4)))
        assert sorted(taken) == [(p, i) for p in range(producers) for i in range(each)]
        for p in range(producers):
            mine = [i for q, i in taken if q == p]
            assert mine == sorted(mine)
        assert await jobs.size() == 0
        assert await jobs.take() == []
        head, tail = await system.ref(tc.queue.actor, "jobs").ask(tc.queue.Advance())
        assert head > 20
        # Segments read to their end leave no record once their keys are let go.
        for i in range(tail + 1):
            await system.release(tc.queue_segment.actor, f"jobs/{i}")
        kept = stored(await system._stored(), tc.queue_segment.actor)
        assert all(kept.get(f"jobs/{i}", True) for i in range(head))


async def test_a_queue_hands_items_to_iterators_as_they_come():
    async with ActorSystem() as system:
        queue = Queue(system, "feed", str, poll=0.01)
        assert await queue.peek() is None
        got = []

        async def read():
            async for item in queue:
                got.append(item)
                if len(got) == 3:
                    return

        reader = asyncio.ensure_future(read())
        for word in ("a", "b", "c"):
            await queue.put(word)
        await asyncio.wait_for(reader, 5)
        assert got == ["a", "b", "c"]
        await queue.put("d")
        assert await queue.peek() == "d"
        assert await queue.get() == "d"


# Types that take the split a table coordinator asks for and never answer it, or fail on it.
class table_segment:
    @dataclass(frozen=True)
    class Split:
        into: Ref[None]
        modulus: int
        reply_to: Ref[None] = nobody()


@actor(ask_timeout=timedelta(milliseconds=100))
async def silent(ctx: Context[None, table_segment.Split]) -> None:
    async for _ in ctx.inbox:
        pass


@actor
async def failing(ctx: Context[None, table_segment.Split]) -> None:
    async for _ in ctx.inbox:
        raise ValueError("no split here")


async def test_a_request_that_fails_or_is_not_answered_fails_its_message_and_the_key_goes_on():
    async with ActorSystem() as system:
        coordinator = system.ref(tc.table.actor, "t")
        into = system.ref(tc.table_segment.actor, "t/1")
        with pytest.raises(ActorFailed) as failed:
            await coordinator.ask(tc.table.Grow(1, system.ref(silent, "s"), into))
        assert (failed.value.error, failed.value.message) == ("TimeoutError", "the answer did not arrive in time")
        with pytest.raises(ActorFailed) as failed:
            await coordinator.ask(tc.table.Grow(1, system.ref(failing, "f"), into))
        assert failed.value.error == "ActorFailed"
        assert "no split here" in failed.value.message
        assert await coordinator.ask(tc.table.Segments()) == 1


async def test_configured_collection_types_keep_their_native_bodies():
    async with ActorSystem() as system:
        configured = tc.counter_5_all
        assert configured is tc.counter_5_all
        assert (configured.name, configured.replicas, configured.write) == ("tavox.collections:counter_5_all", 5, "all")
        c = Counter(system, "c", replicas=5, write="all")
        await c.add(2)
        assert await c.get() == 2
        assert await system.ref(configured, "c").ask(tc.counter.Get()) == 2
        with pytest.raises(AttributeError):
            tc.counter_x_all
        with pytest.raises(ValueError):
            Counter(system, "c", write="most")


async def test_idle_collection_keys_end_and_come_back_with_their_state():
    async with ActorSystem(idle_after=timedelta(milliseconds=50)) as system:
        c = Counter(system, "c")
        await c.add(9)
        await asyncio.sleep(0.3)
        assert system.activations() == ()
        assert await c.get() == 9


# ---- Mends: a wake-up during a write waits for it; a failed answer does not stop the key.


class SlowFuture(asyncio.Future):
    """Takes its result 50 ms after it is given: every write of a key is in flight that long."""

    def set_result(self, result):
        self.get_loop().call_later(0.05, self._late, result)

    def _late(self, result):
        if not self.done():
            super().set_result(result)


class SlowLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return SlowFuture(loop=self)


def test_a_wake_up_that_comes_due_during_a_write_is_stepped_after_it():
    async def main():
        async with ActorSystem() as system:
            lonely = Barrier(system, "lonely", 2)
            assert await lonely.waiting() == 0  # the key is active: only the arrival's write is slow
            started = time.monotonic()
            # The deadline passes while the arrival's write is still in flight.
            assert await lonely.wait(0.02) is False
            assert time.monotonic() - started < 5

    asyncio.run(main(), loop_factory=SlowLoop)


class OnceBrokenFuture(asyncio.Future):
    broken = [1]

    def set_result(self, result):
        if result == 7 and self.broken:
            self.broken.pop()
            raise RuntimeError("this answer cannot be given")
        super().set_result(result)


class OnceBrokenLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return OnceBrokenFuture(loop=self)


def test_a_key_whose_answer_fails_goes_on_with_its_next_message():
    async def main():
        async with ActorSystem(ask_timeout=timedelta(milliseconds=200)) as system:
            c = Counter(system, "c")
            await c.add(7)
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(c.get(), 0.5)  # its answer fails on the way
            assert await c.get() == 7
            await c.add(1)
            assert await c.get() == 8

    asyncio.run(main(), loop_factory=OnceBrokenLoop)

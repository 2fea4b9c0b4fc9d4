"""Schedules: messages a key tells itself once or on an interval, while it is active: written with its
state, armed once the write is confirmed, listed, replaced and cancelled, kept while the key is not active
and armed again when something activates it."""

import asyncio
import time
from datetime import datetime, timedelta, timezone

import msgpack
import pytest

import tavox
from tavox import ActorSystem, SchemaError, Unavailable
from durable_fixture import (
    Events,
    until,
    MemoryStore,
    Tick,
    Ticks,
    alarm,
    contexts,
    kept_alarm,
    pages,
    schedules_page,
    state,
    version,
)


async def started(system, key, actor=alarm):
    contexts.pop(key, None)
    ref = system.ref(actor, key)
    await ref.ask(Ticks())
    return ref, contexts[key]


def ms(n):
    return timedelta(milliseconds=n)


async def test_a_one_off_goes_off_once_and_is_over():
    async with ActorSystem() as system:
        ref, ctx = await started(system, "k")
        schedule = await ctx.schedule("once", timedelta(0), None, Tick("a"))
        assert (schedule.name, schedule.message, schedule.interval) == ("once", Tick("a"), None)
        await until(lambda: ctx.schedules == {})
        assert await ref.ask(Ticks()) == ("a",)
        assert schedule.due is None
        await schedule.cancel()  # over: nothing to cancel, nothing written


async def test_a_repeating_schedule_is_listed_replaced_and_cancelled():
    writes = None
    async with ActorSystem() as system:
        ref, ctx = await started(system, "k")
        writes = system._writes()
        every = await ctx.schedule("every", ms(20), ms(20), Tick("e"))
        later = await ctx.schedule("later", timedelta(hours=1), None, Tick("l"))
        assert list(ctx.schedules) == ["every", "later"]
        assert every.due < later.due and later.due.tzinfo is timezone.utc
        # The schedules are written as the key's "@schedules" page.
        tag, fields = msgpack.unpackb(writes.payloads[-1])
        assert tag == "Schedules" and [s["name"] for s in fields["schedules"]] == ["every", "later"]
        await until(lambda: len(contexts["k"].state.value) >= 3)
        # Replacing a schedule moves its name to the end; the replaced one is over.
        again = await ctx.schedule("every", timedelta(hours=2), ms(50), Tick("f"))
        assert list(ctx.schedules) == ["later", "every"]
        assert every.due is None and again.interval == ms(50)
        seen = len(await ref.ask(Ticks()))
        await asyncio.sleep(0.06)
        assert len(await ref.ask(Ticks())) == seen
        await again.cancel()
        written = len(writes.payloads)
        await later.cancel()
        assert ctx.schedules == {}
        # The last write holds the state page alone: no "@schedules" page.
        assert len(writes.payloads) == written + 1
        assert msgpack.unpackb(writes.payloads[-1]) == list(await ref.ask(Ticks()))


async def test_what_schedule_refuses():
    async with ActorSystem() as system:
        _, ctx = await started(system, "k")
        with pytest.raises(ValueError, match=r"delay is -1 day, 23:59:59, which is negative"):
            ctx.schedule("n", timedelta(seconds=-1), None, Tick("x"))
        with pytest.raises(ValueError, match=r"interval is 0:00:00, which is not positive"):
            ctx.schedule("n", timedelta(0), timedelta(0), Tick("x"))
        with pytest.raises(TypeError, match="name is 5, which is not a str"):
            ctx.schedule(5, timedelta(0), None, Tick("x"))
        with pytest.raises(TypeError):
            ctx.schedule("n", 5, None, Tick("x"))
        with pytest.raises(SchemaError):
            ctx.schedule("n", timedelta(0), None, "not a message")
        assert ctx.schedules == {}


async def test_an_interval_too_large_to_count_keeps_repeating():
    async with ActorSystem() as system:
        ref, ctx = await started(system, "k")
        forever = await ctx.schedule("forever", timedelta(0), timedelta.max, Tick("x"))
        assert forever.interval == timedelta.max
        await until(lambda: len(contexts["k"].state.value) == 1)
        # Gone off once, it is still there: its next time lies past what a datetime shows.
        assert list(ctx.schedules) == ["forever"]
        assert forever.due == datetime.max.replace(tzinfo=timezone.utc)


async def test_a_late_repeating_schedule_goes_off_once_and_keeps_its_grid():
    async with ActorSystem() as system:
        ref, ctx = await started(system, "k")
        every = await ctx.schedule("every", ms(200), ms(200), Tick("t"))
        first = every.due
        time.sleep(1.1)  # the loop is held: five times are missed
        await until(lambda: len(contexts["k"].state.value) == 1)
        now = datetime.now(timezone.utc)
        assert await ref.ask(Ticks()) == ("t",)
        # On its grid, at the first point after it went off.
        steps = (every.due - first) / ms(200)
        assert steps == int(steps) and steps >= 5
        assert every.due - ms(200) <= now


async def test_a_replacement_before_the_first_is_confirmed_is_the_only_one_armed():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        ref, ctx = await started(system, "k", kept_alarm)
        store.delays["save"] = 0.05
        first = ctx.schedule("s", timedelta(0), None, Tick("first"))
        second = ctx.schedule("s", timedelta(0), None, Tick("second"))
        assert list(ctx.schedules) == ["s"]
        one, two = await first, await second
        assert one.due is None and one.message == Tick("first")
        await until(lambda: contexts["k"].state.value)
        await asyncio.sleep(0.1)
        assert await ref.ask(Ticks()) == ("second",)


async def test_a_schedule_whose_write_fails_is_removed():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        ref, ctx = await started(system, "k", kept_alarm)
        store.fail("save", OSError("full"))
        with pytest.raises(Unavailable, match="the store did not keep the write: OSError: full"):
            await ctx.schedule("s", timedelta(0), None, Tick("x"))
        assert ctx.schedules == {}
        await asyncio.sleep(0.02)
        assert await ref.ask(Ticks()) == ()


async def test_schedules_keep_a_key_awake_and_cancelling_the_last_lets_it_idle_out():
    async with ActorSystem(idle_after=ms(50)) as system:
        ref, ctx = await started(system, "k")
        one = await ctx.schedule("one", timedelta(hours=1), None, Tick("x"))
        two = await ctx.schedule("two", timedelta(hours=1), None, Tick("y"))
        await ref.ask(Ticks())  # the body reads its inbox again, with schedules
        await asyncio.sleep(0.15)
        assert len(system.activations()) == 1
        await one.cancel()
        await asyncio.sleep(0.15)
        assert len(system.activations()) == 1
        await two.cancel()
        await until(lambda: system.activations() == ())
        # Over with its activation: cancel refuses, due shows the last time it knew.
        with pytest.raises(RuntimeError, match=f"the activation of {alarm.name}/k is over, and its schedules with it"):
            two.cancel()
        assert two.due is None


async def test_a_schedule_made_while_the_body_waits_keeps_the_key_awake():
    async with ActorSystem(idle_after=ms(100)) as system:
        ref, ctx = await started(system, "k")  # the body waits on its inbox, to idle out after 100 ms
        await ctx.schedule("s", timedelta(hours=1), None, Tick("x"))
        await asyncio.sleep(0.3)
        assert len(system.activations()) == 1
        await ctx.schedules["s"].cancel()
        await until(lambda: system.activations() == ())


async def test_schedules_outlive_the_activation_and_go_off_once_it_is_active_again():
    events = Events()
    async with ActorSystem(observer=events) as system:
        ref, ctx = await started(system, "k")
        later = await ctx.schedule("later", ms(100), None, Tick("later"))
        every = await ctx.schedule("every", ms(50), ms(50), Tick("every"))
        assert await system.release(alarm, "k") is True
        with pytest.raises(RuntimeError, match="is over"):
            later.cancel()
        with pytest.raises(RuntimeError, match=f"the activation of {alarm.name}/k is over, and its schedules with it"):
            ctx.schedule("stale", timedelta(0), None, Tick("stale"))
        assert later.due is not None  # the last time the activation knew
        # A schedule goes off only while its key is active: ten intervals pass without one.
        await asyncio.sleep(0.5)
        assert system.activations() == ()
        assert len(events.of(tavox.ActivationStarted)) == 1
        # A message brings the key back: each schedule that came due meanwhile goes off once.
        assert await ref.ask(Ticks()) == ()
        ctx = contexts["k"]
        await until(lambda: {"later", "every"} <= set(ctx.state.value))
        assert ctx.state.value.count("later") == 1
        assert list(ctx.schedules) == ["every"]
    assert len(events.of(tavox.ActivationStarted)) == 2


async def test_schedules_come_back_with_an_activation_a_message_starts():
    async with ActorSystem() as system:
        ref, ctx = await started(system, "k")
        await ctx.schedule("later", ms(200), None, Tick("later"))
        assert await system.release(alarm, "k") is True
        assert await ref.ask(Ticks()) == ()
        ctx = contexts["k"]
        assert list(ctx.schedules) == ["later"]
        assert ctx.schedules["later"].message == Tick("later")
        await until(lambda: ctx.state.value == ("later",))
        await asyncio.sleep(0.3)
        assert await ref.ask(Ticks()) == ("later",)


async def test_a_stored_schedule_that_no_longer_reads_is_dropped_and_the_others_armed():
    now = int(time.time() * 1e6)
    good = msgpack.packb(["Tick", {"text": "good"}])
    store = MemoryStore()
    store.records[(kept_alarm.name, "k")] = (
        version(2, 1),
        state(
            {
                ".": msgpack.packb([]),
                "@schedules": schedules_page(("bad", b"\xc1", now, None), ("good", good, now - 5_000_000, None)),
            }
        ),
    )
    store.records[(kept_alarm.name, "broken")] = (
        version(2, 1),
        state({".": msgpack.packb([]), "@schedules": b"\x92\xa9Schedules"}),
    )
    events = Events()
    async with ActorSystem(store=store, observer=events) as system:
        ref = system.ref(kept_alarm, "k")
        contexts.pop("k", None)
        await ref.ask(Ticks())
        await until(lambda: contexts["k"].state.value == ("good",))
        assert await system.ref(kept_alarm, "broken").ask(Ticks()) == ()
        await asyncio.sleep(0.02)
        reasons = [e.reason for e in events.of(tavox.MessageDropped)]
        assert len(reasons) == 2
        assert reasons[0].startswith("the schedule bad of the key does not read as a message of its type: ")
        assert reasons[1].startswith("the schedules of the key do not read: ")
        assert list(contexts["k"].schedules) == []
        assert await ref.ask(Ticks()) == ("good",)
        # What the key wrote since keeps no trace of the unreadable one.
        assert "@schedules" not in pages(store.records[(kept_alarm.name, "k")][1])

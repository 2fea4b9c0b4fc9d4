"""Actors on one node through the public API: activation on demand, ask and tell, state kept in the
local store, failures and restarts, idling out, release, mailboxes, cycles and cancellation."""

import asyncio
import gc
from datetime import timedelta

import pytest

import tavox
from tavox import (
    ActorFailed,
    ActorSystem,
    Backoff,
    Context,
    MailboxFull,
    NotStarted,
    ReentrancyError,
    Ref,
    UnknownActor,
    actor,
    nobody,
)
from actors_fixture import Add, Boom, Forget, Get, Relay, Slow, brittle, counter, relay, started_only


class Events(list):
    def __call__(self, event):
        self.append(event)

    def of(self, cls):
        return [e for e in self if isinstance(e, cls)]


async def settle():
    for _ in range(5):
        await asyncio.sleep(0)


async def test_a_key_activates_on_demand_keeps_its_state_and_answers_asks():
    events = Events()
    async with ActorSystem(observer=events) as system:
        a = system.ref(counter, "a")
        assert [await a.ask(Add(2)), await a.ask(Add(3))] == [2, 5]
        a.tell(Add(10))
        assert await a.ask(Get()) == 15
        assert await system.ref(counter, "b").ask(Get()) == 0
        rows = system.activations()
        assert [(r.actor, r.key, r.queued) for r in rows] == [(counter.name, "a", 0), (counter.name, "b", 0)]
        assert rows[0].started.tzinfo is not None
    assert [e.key for e in events.of(tavox.ActivationStarted)] == ["a", "b"]


async def test_state_survives_the_end_of_an_activation():
    async with ActorSystem(idle_after=timedelta(milliseconds=20)) as system:
        a = system.ref(counter, "a")
        assert await a.ask(Add(7)) == 7
        for _ in range(100):
            if not system.activations():
                break
            await asyncio.sleep(0.01)
        assert system.activations() == ()
        assert await a.ask(Get()) == 7
        assert await system._stored() == [(counter.name, "a", False)]


async def test_a_key_of_a_type_without_default_needs_a_start():
    async with ActorSystem() as system:
        with pytest.raises(TypeError, match="has no default initial state"):
            system.ref(started_only, "x")
        ref = system.ref(started_only, "x", initial=41)
        assert await ref.ask(Get()) == 41
        # Deleted, the key has no record left: its next activation is not started.
        assert await ref.ask(Forget()) == 0
        assert await system.release(started_only, "x") is True
        with pytest.raises(NotStarted, match=f"{started_only.name}/x was not started"):
            await ref.ask(Get())
        assert system.activations() == ()


async def test_a_key_whose_state_does_not_read_back_refuses_what_waits_and_is_not_stuck():
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    async with ActorSystem() as system:
        ref = system.ref(brittle, "b")
        for _ in range(2):
            with pytest.raises(tavox.Unavailable, match=f"{brittle.name}/b did not process the message"):
                await asyncio.wait_for(ref.ask(Get()), 1)
        assert system.activations() == ()
    assert any("does not read back" in str(c.get("exception")) for c in reported)


async def test_a_failing_body_answers_its_asker_and_restarts_with_backoff():
    events = Events()
    backoff = Backoff(first=timedelta(milliseconds=10), limit=timedelta(milliseconds=40), factor=2.0)
    async with ActorSystem(observer=events, backoff=backoff) as system:
        a = system.ref(counter, "a")
        await a.ask(Add(1))
        with pytest.raises(ActorFailed) as failed:
            await a.ask(Boom("no"))
        assert str(failed.value) == f"{counter.name}/a raised ValueError: no"
        assert (failed.value.actor, failed.value.key, failed.value.error, failed.value.message) == (
            counter.name,
            "a",
            "ValueError",
            "no",
        )
        # The restarted body still has its state.
        assert await a.ask(Get()) == 1
    assert len(events.of(tavox.ActivationFailed)) == 1


async def test_an_ask_times_out_and_the_owner_drops_the_request():
    async with ActorSystem(ask_timeout=timedelta(milliseconds=30)) as system:
        a = system.ref(counter, "a")
        with pytest.raises(TimeoutError, match="the answer did not arrive in time"):
            await a.ask(Slow(0.2))
        assert await a.ask(Add(1)) == 1
        assert system.stats().asks_in_flight == 0


async def test_an_ask_awaited_on_another_loop_is_refused_by_that_loop():
    # The ask's future is of the node's loop, whichever loop runs where it is made: a task of
    # another loop in another thread is told so by asyncio, rather than waiting on a future
    # that the node would settle from its own thread.
    async with ActorSystem() as system:
        a = system.ref(counter, "a")
        assert await a.ask(Add(1)) == 1
        outcome: dict[str, BaseException | int] = {}

        def elsewhere() -> None:
            async def ask() -> None:
                try:
                    outcome["value"] = await asyncio.wait_for(a.ask(Add(1)), 10)
                except BaseException as e:
                    outcome["raised"] = e

            asyncio.run(ask())

        await asyncio.get_running_loop().run_in_executor(None, elsewhere)
        assert isinstance(outcome.get("raised"), RuntimeError), outcome
        assert "attached to a different loop" in str(outcome["raised"])


async def test_cancelling_the_caller_cancels_the_body_handling_its_ask():
    async with ActorSystem() as system:
        a = system.ref(counter, "a")
        await a.ask(Add(1))
        task = asyncio.ensure_future(a.ask(Slow(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The body's task was cancelled and a new run took over at once.
        assert await asyncio.wait_for(a.ask(Add(1)), 1) == 2
        assert system.stats().asks_in_flight == 0


@actor(initial=0, mailbox=1)
async def tiny(ctx: Context[int, Slow]) -> None:
    async for msg in ctx.inbox:
        await asyncio.sleep(msg.seconds)
        msg.reply_to.tell("slept")


@actor(initial=0, mailbox=1, on_full="wait")
async def patient(ctx: Context[int, Slow]) -> None:
    async for msg in ctx.inbox:
        await asyncio.sleep(msg.seconds)
        msg.reply_to.tell("slept")


async def test_a_full_mailbox_refuses_or_makes_the_asker_wait():
    events = Events()
    async with ActorSystem(observer=events) as system:
        t = system.ref(tiny, "t")
        first = asyncio.ensure_future(t.ask(Slow(0.05)))
        await settle()
        second = asyncio.ensure_future(t.ask(Slow(0)))  # queued behind the first
        await settle()
        assert system._queued(tiny, "t") == 1
        with pytest.raises(MailboxFull, match=f"the mailbox of {tiny.name}/t is full"):
            await t.ask(Slow(0))
        t.tell(Slow(0))
        await settle()
        assert [e.reason for e in events.of(tavox.MessageDropped)] == ["the mailbox is full"]
        assert await first == "slept" and await second == "slept"

        p = system.ref(patient, "p")
        asks = [asyncio.ensure_future(p.ask(Slow(0.01))) for _ in range(5)]
        assert await asyncio.gather(*asks) == ["slept"] * 5


async def test_an_ask_that_would_wait_on_itself_is_refused_with_the_cycle():
    async with ActorSystem() as system:
        a, b = system.ref(relay, "a"), system.ref(relay, "b")
        # b's ask back to a is refused at once; b raises it, and a's asker sees b's failure.
        with pytest.raises(ActorFailed) as failed:
            await a.ask(Relay(b))
        assert failed.value.message == (
            f"{relay.name}/b raised ReentrancyError: ask cycle {relay.name}/a -> {relay.name}/b -> "
            f"{relay.name}/a: the first key waits for this answer and would never read it"
        )


@actor(initial=0)
async def self_asker(ctx: Context[int, Get]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(await ctx.self.ask(Get()))


async def test_a_body_that_asks_its_own_key_is_refused_on_the_next_turn():
    async with ActorSystem() as system:
        with pytest.raises(ActorFailed, match="ReentrancyError"):
            await system.ref(self_asker, "s").ask(Get())


async def test_release_ends_the_key_as_an_idle_out_would():
    events = Events()
    async with ActorSystem(observer=events) as system:
        assert await system.release(counter, "nobody") is False
        a = system.ref(counter, "a")
        await a.ask(Add(3))
        first, second = system.release(counter, "a"), system.release(counter, "a")
        assert (await first, await second) == (True, True)
        assert system.activations() == ()
        assert await a.ask(Get()) == 3
    assert [e.key for e in events.of(tavox.ActivationEnded)][:1] == ["a"]


async def test_a_type_the_node_cannot_resolve_is_unknown():
    @actor(initial=0)
    async def local(ctx: Context[int, Get]) -> None:
        async for msg in ctx.inbox:
            msg.reply_to.tell(0)

    async with ActorSystem() as system:
        ref = system.ref(local, "k")  # learned through the ref: resolvable here
        assert await ref.ask(Get()) == 0
        assert system._resolve("no_such_module:thing") is None
        assert system._resolve(counter.name) is counter


async def test_the_system_refuses_use_before_entering_and_after_leaving():
    system = ActorSystem()
    for call in (system.activations, lambda: system.node, lambda: system.ref(counter, "a"), system.stats):
        with pytest.raises(RuntimeError, match="the system has not started"):
            call()
    async with system:
        ref = system.ref(counter, "a")
        assert system.node.address is None
    for call in (system.activations, lambda: system.node, lambda: ref.tell(Add(1))):
        with pytest.raises(RuntimeError, match="the system has stopped"):
            call()


async def test_a_lone_node_places_every_key_on_itself():
    async with ActorSystem() as system:
        placement = await system.placement(counter, "k")
        assert placement.owner == system.node and placement.replicas == (system.node,)
        system.ref(counter, "k")
        (member,) = system.members
        assert member.node == system.node and member.status == "alive" and counter.name in member.types


async def test_leaving_winds_down_what_runs_and_fails_what_waits():
    async with ActorSystem() as system:
        a = system.ref(counter, "a")
        await a.ask(Add(1))
        slow = asyncio.ensure_future(a.ask(Slow(0.05)))
        await settle()
    assert await slow == "slept"


async def test_exiting_by_an_exception_releases_everything_at_once():
    with pytest.raises(KeyError):
        async with ActorSystem() as system:
            a = system.ref(counter, "a")
            slow = asyncio.ensure_future(a.ask(Slow(5)))
            await settle()
            raise KeyError("out")
    with pytest.raises(tavox.Unavailable):
        await slow

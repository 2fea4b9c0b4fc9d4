"""Become: a body hands its key to another actor type, whose body runs it from the state written with the
"@behavior" page, on this activation and on every later one; a type a node does not have ends the key."""

import asyncio

import msgpack
import pytest

import tavox
from tavox import ActorSystem, Unavailable
from durable_fixture import (
    BECOMING,
    Back,
    Drift,
    Events,
    Hello,
    MemoryStore,
    Turn,
    greeter,
    pages,
    paired,
    plain,
    state,
    version,
)


def kept(store, key):
    return pages(store.records[(greeter.name, key)][1])


async def test_become_another_type_that_reads_the_pages_as_they_are_and_back():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        g = system.ref(greeter, "g")
        assert await g.ask(Hello()) == "greeter 1"
        # Once the write is confirmed, the old body may no longer write the state.
        assert await g.ask(Turn(pair=False)) == f"{greeter.name}/g became another behavior, which owns the state now"
        assert kept(store, "g") == {".": msgpack.packb(1), "@behavior": plain.name.encode()}
        # The key keeps its address: the ref of its first type reaches the body of the new one.
        assert await g.ask(Hello()) == "plain 1"
        # A later activation of the key starts with the type its pages name.
        assert await system.release(greeter, "g") is True
        assert await g.ask(Hello()) == "plain 1"
        assert [a.actor for a in system.activations()] == [greeter.name]
        # Becoming the first type again writes no "@behavior" page.
        assert await g.ask(Back()) == "back"
        assert kept(store, "g") == {".": msgpack.packb(1)}
        assert await g.ask(Hello()) == "greeter 1"


async def test_a_read_waiting_when_an_unawaited_become_is_confirmed_gets_nothing_more():
    # The body reads its inbox again before its become is confirmed; once it is, the next message goes to
    # the new type's body, not to the read of the old one.
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        g = system.ref(greeter, "d")
        assert await g.ask(Drift()) == "drifting"
        await BECOMING.pop()  # confirmed
        assert await g.ask(Hello()) == "plain 1"
        assert await g.ask(Hello()) == "plain 1"


async def test_become_with_a_state_writes_the_new_types_pages_only():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        g = system.ref(greeter, "g")
        assert await g.ask(Turn(pair=True)) == f"{greeter.name}/g became another behavior, which owns the state now"
        assert kept(store, "g") == {
            "left": msgpack.packb(1),
            "right": msgpack.packb(2),
            "@behavior": paired.name.encode(),
        }
        assert await g.ask(Hello()) == "paired 1 2"
        assert await g.ask(Back()) == "back"
        assert kept(store, "g") == {".": msgpack.packb(5)}
        assert await g.ask(Hello()) == "greeter 5"


async def test_a_become_the_store_refuses_leaves_the_key_with_its_type():
    store = MemoryStore()
    async with ActorSystem(store=store) as system:
        g = system.ref(greeter, "g")
        assert await g.ask(Hello()) == "greeter 1"
        store.fail("save", OSError("full"))
        assert (await g.ask(Turn(pair=False))).startswith(f"refused: {greeter.name}/g: the store did not keep the write")
        assert await g.ask(Hello()) == "greeter 1"


async def test_a_key_handed_to_a_type_this_node_does_not_have_ends_and_refuses_its_messages():
    store = MemoryStore()
    store.records[(greeter.name, "lost")] = (version(3, 1), state({".": msgpack.packb(1), "@behavior": b"nowhere:gone"}))
    events = Events()
    async with ActorSystem(store=store, observer=events) as system:
        with pytest.raises(Unavailable,
                           match=f"^{greeter.name}/lost did not process the message: this node does not have nowhere:gone$"):
            await system.ref(greeter, "lost").ask(Hello())
        await asyncio.sleep(0.01)
        assert system.activations() == ()
    [failed] = events.of(tavox.ActivationFailed)
    assert isinstance(failed.error, tavox.UnknownActor)
    assert str(failed.error) == f"{greeter.name}/lost became nowhere:gone, which this node does not have"


async def test_a_tell_to_a_key_of_a_missing_type_is_dropped_with_the_reason():
    store = MemoryStore()
    store.records[(greeter.name, "lost")] = (version(3, 1), state({".": msgpack.packb(1), "@behavior": b"nowhere:gone"}))
    events = Events()
    async with ActorSystem(store=store, observer=events) as system:
        system.ref(greeter, "lost").tell(Hello())
        for _ in range(100):
            if events.of(tavox.MessageDropped):
                break
            await asyncio.sleep(0.01)
    [dropped] = events.of(tavox.MessageDropped)
    assert dropped.reason == "this node does not have nowhere:gone"

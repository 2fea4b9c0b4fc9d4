"""Systems and clients in one process entering and leaving clusters on 127.0.0.1: the settings they are
read from, starts that are refused or given up, a client that owns nothing, and queries that always
settle."""

from __future__ import annotations

import asyncio
import contextlib
import errno
import logging
import re
import types
from datetime import timedelta

import pytest

import tavox
from tavox import ActorSystem, Client, Cluster, Refused, Runtime

import cluster_types as ct
from waiting import until


def settings(**changes) -> types.SimpleNamespace:
    """A settings object read by attribute, as the module reads any: the package's defaults, changed."""
    base = Cluster(bind="127.0.0.1:0")
    fields = {name: getattr(base, name) for name in base.__dataclass_fields__}
    nested = {k: v for k, v in changes.items() if "." in k}
    fields.update({k: v for k, v in changes.items() if "." not in k})
    for path, value in nested.items():
        outer, inner = path.split(".")
        attrs = {n: getattr(fields[outer], n) for n in fields[outer].__dataclass_fields__}
        attrs[inner] = value
        fields[outer] = types.SimpleNamespace(**attrs)
    return types.SimpleNamespace(**fields)


ZERO = timedelta(0)


@pytest.mark.parametrize(
    "changes, error, text",
    [
        ({"bind": 7, "heartbeat": ZERO}, TypeError, "bind is 7, which is not a str"),
        ({"heartbeat": ZERO}, ValueError, "heartbeat is 0:00:00, and a period of zero would never wait"),
        ({"dead_after": timedelta(seconds=-1)}, ValueError, "dead_after is -1 day, 23:59:59, which is negative"),
        ({"dead_after": ZERO}, ValueError,
         "dead_after is 0:00:00, and a member suspected for no time at all would be taken for dead at once"),
        ({"overlay.graft_after": ZERO}, ValueError, "overlay.graft_after is 0:00:00, and a period of zero"),
        ({"overlay.active": 0}, ValueError, "overlay.active is 0, and a view of no member holds no peer"),
        ({"overlay.join_walk": 2**32}, OverflowError, "overlay.join_walk is 4294967296"),
        ({"overlay.passive": -1}, OverflowError, "overlay.passive is -1"),
        ({"compression.codecs": ["lz4", "gzip"]}, ValueError, 'compression codec "gzip" is not one of zstd, lz4, zlib'),
        ({"compression.codecs": "zstd"}, TypeError, "compression.codecs is 'zstd'"),
        ({"limits.message": 65536}, ValueError, "limits.message is 65536, which leaves no room for a part"),
        ({"limits.message": 2**32 - 256}, ValueError,
         "limits.message is 4294967040, which is more than a connection can carry: it must be at most 4294967039"),
        ({"limits.frame": 0}, ValueError, "limits.frame is 0, which is not between 1 and 4294967295"),
        ({"limits.window": 2**32}, ValueError, "limits.window is 4294967296"),
        ({"overlay": None}, AttributeError, "graft_after"),
        ({"seeds": "127.0.0.1:1"}, TypeError, "seeds is '127.0.0.1:1', which is not a sequence of str"),
    ],
)
async def test_settings_that_would_break_the_node_are_refused(changes, error, text):
    system = ActorSystem(cluster=settings(**changes))
    with pytest.raises(error) as raised:
        await system.__aenter__()
    assert text in str(raised.value)


async def test_zero_durations_that_need_not_wait_are_accepted():
    async with ActorSystem(cluster=settings(suspect_after=ZERO, remove_after=None)) as system:
        assert system.node.address.startswith("127.0.0.1:")


async def test_a_seed_of_another_cluster_refuses_the_start():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0", name="blue")) as blue:
        green = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", name="green", seeds=[blue.node.address]))
        with pytest.raises(Refused, match="refused the connection"):
            await green.__aenter__()
        # Nothing of the failed start is left: the same system can start again, alone.
        green_alone = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", name="green"))
        async with green_alone:
            assert len(green_alone.members) == 1


async def test_a_start_given_up_leaves_the_system_as_it_was():
    runtime = Runtime(threads=1)
    # A seed nobody listens on: the start waits for it until the caller gives up.
    system = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=["127.0.0.1:9"]), runtime=runtime)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(system.__aenter__(), 0.5)
    for _ in range(200):
        if runtime._tasks() == 0:
            break
        await asyncio.sleep(0.05)
    assert runtime._tasks() == 0
    with pytest.raises(RuntimeError, match="the system has not started"):
        system.members


async def test_more_systems_than_workers_share_a_runtime_and_let_it_go():
    # Three nodes and a client on two workers: some share one, and each must still reach the others.
    runtime = Runtime(threads=2)
    fast = timedelta(milliseconds=200)
    async with asyncio.timeout(60), contextlib.AsyncExitStack() as stack:
        nodes: list[ActorSystem] = []
        for _ in range(3):
            node = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=[n.node.address for n in nodes],
                                               heartbeat=fast), runtime=runtime)
            node._learn(ct.register)
            nodes.append(await stack.enter_async_context(node))
        client = await stack.enter_async_context(Client(seeds=[nodes[0].node.address], sync_every=fast,
                                                        runtime=runtime))
        while any(sum(m.status == "alive" for m in n.members) < 3 for n in nodes):
            await asyncio.sleep(0.05)
        for i in range(12):
            placement = await client.placement(ct.register, f"k{i}")
            answered = await client.ref(ct.register, f"k{i}").ask(ct.Put(i))
            assert answered == ct.Where(i, placement.owner.address)
            asked = nodes[i % 3].ref(ct.register, f"k{i}").ask(ct.Read())
            assert await asked == ct.Where(i, placement.owner.address)
    for _ in range(200):
        if runtime._tasks() == 0:
            break
        await asyncio.sleep(0.05)
    assert runtime._tasks() == 0


async def test_a_client_owns_nothing_and_its_asks_reach_the_cluster():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as node:
        node._learn(ct.register)
        client = Client(seeds=[node.node.address], sync_every=timedelta(milliseconds=200))
        entering = asyncio.ensure_future(client.__aenter__())
        await asyncio.sleep(0)  # entered, not yet joined: an ask now waits for the join
        asked = client.ref(ct.register, "early").ask(ct.Put(4))
        assert await entering is client
        try:
            assert await asked == ct.Where(4, node.node.address)
            assert node.activations() and not [m for m in client.members if m.node == client.node]
            placement = await client.placement(ct.register, "early")
            assert placement.owner == node.node
        finally:
            await client.__aexit__(None, None, None)


async def test_a_client_is_checked_when_built():
    with pytest.raises(ValueError, match="seeds is empty, and a client reaches a cluster only through a seed"):
        Client(seeds=[])
    with pytest.raises(TypeError):
        Client()
    with pytest.raises(ValueError, match="seeds is 'nowhere', which is not a host:port"):
        Client(seeds=["127.0.0.1:1", "nowhere"])
    with pytest.raises(ValueError, match="sync_every is 0:00:00, and a period of zero"):
        Client(seeds=["127.0.0.1:1"], sync_every=ZERO)
    Client("ignored", seeds=["127.0.0.1:1"], ask_timeout=ZERO)
    with pytest.raises(RuntimeError, match="the system has not started"):
        Client(seeds=["127.0.0.1:1"]).node


async def test_a_placement_that_cannot_be_built_fails_its_future(monkeypatch):
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as system:
        system._learn(ct.register)

        def broken(*args):
            raise LookupError("no placement today")

        monkeypatch.setattr(tavox, "Placement", broken)
        with pytest.raises(LookupError, match="no placement today"):
            await asyncio.wait_for(system.placement(ct.register, "k"), 30)


async def test_a_joined_node_keeps_its_stored_keys_and_identity():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as system:
        system._learn(ct.register)
        assert await system._stored() == []
        await system.ref(ct.register, "s").ask(ct.Put(1))
        assert ("cluster_types:register", "s", False) in await system._stored()
        members = system.members
        assert [m.node for m in members] == [system.node] and members[0].status == "alive"


async def test_a_store_object_keeps_a_joined_nodes_durable_state():
    # The node's loads and saves call the store object on the loop; a new node finds the total.
    from durable_fixture import Add, MemoryStore, through

    store = MemoryStore()
    for amount, total in ((40, 40), (2, 42)):
        async with ActorSystem(store=store, cluster=Cluster(bind="127.0.0.1:0")) as system:
            assert await system.ref(through, "k").ask(Add(amount)) == total
    assert [c[0] for c in store.calls].count("load") == 2 and ("load", through.name, "k") in store.calls


async def test_a_later_definition_of_a_known_name_reaches_the_node_task():
    # The node task keeps the settings of the last definition it was told of: a durable one, told after a
    # plain one of the same name, has its writes saved in the store.
    from durable_fixture import MemoryStore

    plain = tavox.actor(initial=0)(ct.account.body)
    assert plain.name == ct.account.name and plain.durable is None
    store = MemoryStore()
    async with ActorSystem(store=store, cluster=Cluster(bind="127.0.0.1:0")) as system:
        system._learn(plain)
        assert await system.ref(plain, "plain").ask(ct.Put(1)) == ct.Where(1, system.node.address)
        assert store.named("save") == []
        assert await system.ref(ct.account, "kept").ask(ct.Put(2)) == ct.Where(2, system.node.address)
        assert [c[1:3] for c in store.named("save")] == [(ct.account.name, "kept")]


async def test_writes_issued_one_after_another_keep_the_last():
    # The writes of a key reach the node task in the order they were issued, and the state kept is the
    # last one's, whatever order their confirmations come back in.
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as system:
        system._learn(ct.piled)
        for round_ in range(5):
            key = f"p{round_}"
            assert await system.ref(ct.piled, key).ask(ct.Pile(50)) == 50
            assert await system.release(ct.piled, key) is True
            assert await system.ref(ct.piled, key).ask(ct.Read()) == ct.Where(50, "")


async def test_a_bind_address_in_use_raises_an_os_error_that_names_it():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as first:
        address = first.node.address
        second = ActorSystem(cluster=Cluster(bind=address))
        with pytest.raises(OSError, match=f"could not listen on {address}: Address already in use") as raised:
            await second.__aenter__()
        assert raised.value.errno == errno.EADDRINUSE


async def test_a_seed_that_cannot_be_reached_is_warned_of_once_then_logged_quietly(caplog):
    from processes import nobody_listens

    caplog.set_level(logging.DEBUG, logger="tavox")
    seed = nobody_listens()
    client = Client(seeds=[seed])
    entering = asyncio.ensure_future(client.__aenter__())
    try:
        said = lambda: [r for r in caplog.records if r.getMessage().startswith(f"could not connect to {seed}: ")]  # noqa: E731
        for _ in range(6000):
            if len(said()) >= 3:
                break
            await asyncio.sleep(0.01)
        first, *retries = said()
        assert (first.levelno, first.getMessage()) == (logging.WARNING, f"could not connect to {seed}: Connection refused")
        assert len(retries) >= 2 and {r.levelno for r in retries} == {logging.DEBUG}
        assert not entering.done()
    finally:
        entering.cancel()


@pytest.mark.parametrize("kind", ["node", "client"])
async def test_a_start_whose_seeds_never_answer_keeps_trying_says_why_and_is_bounded_by_a_timeout(caplog, kind):
    # Seeds where nothing listens: the start goes on trying and, at a slow pace, warns with each seed and
    # why its last dial failed; asyncio.timeout around `async with` gives it up, and nothing of it goes on.
    from processes import nobody_listens

    caplog.set_level(logging.DEBUG, logger="tavox")
    seeds = [nobody_listens(), nobody_listens()]
    made = (ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=seeds)) if kind == "node"
            else Client(seeds=seeds))
    trying = re.compile(
        rf"this {kind} has not {'joined' if kind == 'node' else 'reached'} its cluster after [0-9]+ s and keeps "
        rf"trying its seeds: {re.escape(seeds[0])} \(Connection refused\), {re.escape(seeds[1])} \(Connection "
        r"refused\); to give up after a while, put asyncio.timeout around its async with")
    said = lambda: [r for r in caplog.records if "keeps trying its seeds" in r.getMessage()]  # noqa: E731
    loop = asyncio.get_running_loop()

    async def given_up_once_said(bound: asyncio.Timeout) -> None:
        await until(said, 60)
        bound.reschedule(loop.time())

    with pytest.raises(TimeoutError):
        async with asyncio.timeout(90) as bound:
            waiting = asyncio.ensure_future(given_up_once_said(bound))
            async with made:
                pytest.fail(f"the {kind} joined a cluster nobody runs")
    await waiting
    [warning] = said()
    assert warning.levelno == logging.WARNING
    assert trying.fullmatch(warning.getMessage()), warning.getMessage()
    # Given up, it dials no more.
    dials = lambda: sum(r.getMessage().startswith("could not connect to ") for r in caplog.records)  # noqa: E731
    before = dials()
    await asyncio.sleep(2)
    assert dials() == before

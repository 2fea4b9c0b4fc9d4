"""Statistics of a node without a cluster: activations and queued messages by type, asks in flight, and
the writes its local store took; and of nodes in a cluster, which read their connections and what they
carried, and the writes their replicas confirmed."""

import asyncio

import pytest

from tavox import ActorStats, ActorSystem, Cluster
import cluster_types as ct
from actors_fixture import Add, Forget, Get, Slow, counter, relay, started_only


async def test_stats_count_activations_queues_asks_and_writes():
    system = ActorSystem()
    with pytest.raises(RuntimeError, match="the system has not started"):
        system.stats()
    async with system:
        busy, idle = system.ref(counter, "busy"), system.ref(counter, "idle")
        system._learn(relay)  # known, never active
        await idle.ask(Get())
        slow = asyncio.ensure_future(busy.ask(Slow(0.2)))
        await asyncio.sleep(0.05)
        for _ in range(3):
            busy.tell(Add(1))
        stats = system.stats()
        assert stats.actors == {counter.name: ActorStats(2, 3, 3), relay.name: ActorStats(0, 0, 0)}
        assert list(stats.actors) == sorted(stats.actors, key=str.encode)
        assert stats.asks_in_flight == 1
        assert (stats.connections, stats.bytes_sent, stats.bytes_received, stats.writes_failed) == (0, 0, 0, 0)
        await slow
        assert await busy.ask(Get()) == 3
        # Writes and deletions count; takes do not.
        s = system.ref(started_only, "s", initial=1)
        assert await s.ask(Forget()) == 0
        assert system.stats().writes_confirmed == 3 + 1
    with pytest.raises(RuntimeError, match="the system has stopped"):
        system.stats()


async def test_joined_nodes_count_their_connections_traffic_and_confirmed_writes():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as first:
        seeds = [first.node.address]
        async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=seeds)) as second:
            systems = (first, second)
            keys = [f"k{i}" for i in range(8)]
            for i, key in enumerate(keys):
                where = await systems[i % 2].ref(ct.register, key).ask(ct.Put(i))
                assert where.value == i
            stats = [s.stats() for s in systems]
            for s in stats:
                assert s.connections >= 1
                assert s.bytes_sent > 0 and s.bytes_received > 0
                assert s.writes_failed == 0
            # Each key's owner confirmed its write (the taking of a key writes nothing).
            assert sum(s.writes_confirmed for s in stats) >= len(keys)

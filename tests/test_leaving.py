"""Nodes that leave one after another: the keys a leaver was running start again on the node that takes
them over, even while that node is about to leave too, and no take waits for the leaver that went away."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from tavox import ActorSystem, Client, Cluster, Context, Ref, WriteFailed, actor, nobody

from processes import Processes
from test_cluster import agree_on_placement

KEYS = [f"k{i}" for i in range(60)]


@dataclass(frozen=True)
class Add:
    amount: int
    reply_to: Ref[int] = nobody()


@actor(initial=0)
async def total(ctx: Context[int, Add]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(await ctx.state.update(lambda n: n + msg.amount))


async def test_nodes_leaving_one_after_another_leave_no_take_waiting():
    # A take that counted on the node that just left waited for it until its write time-out, and the
    # node's own leave waited for the take; a take whose write-back met replicas still receiving the key
    # by the handoff failed at once: each seen about once in ten rounds.
    for _ in range(40):
        events: list[object] = []
        nodes: list[ActorSystem] = []
        try:
            for _ in range(3):
                seeds = [n.node.address for n in nodes if n.node.address]
                node = ActorSystem(cluster=Cluster(bind="127.0.0.1:0", seeds=seeds,
                                                   heartbeat=timedelta(milliseconds=200)),
                                   observer=events.append)
                await node.__aenter__()
                nodes.append(node)
            while any(len(n.members) < 3 for n in nodes):
                await asyncio.sleep(0.01)
            for i, key in enumerate(KEYS):
                assert await nodes[i % 3].ref(total, key).ask(Add(1)) == 1
        finally:
            while nodes:
                await nodes.pop().__aexit__(None, None, None)
        assert [e for e in events if isinstance(e, WriteFailed)] == []


async def test_node_processes_leaving_one_after_another_leave_no_take_waiting(tmp_path: Path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        keys = [f"p{i}" for i in range(12)]
        async with Client(seeds=[n.address for n in nodes]) as client:
            await agree_on_placement(cluster, client, keys)
        for i, key in enumerate(keys):
            await nodes[i % 3].call("put", key=key, value=i)
        first, second, last = nodes
        await first.leave()
        await second.leave()
        assert second.seen("WriteFailed") == [] and last.seen("WriteFailed") == []
        read = [await last.call("read", key=key) for key in keys]
        assert [r["value"] for r in read] == list(range(len(keys)))

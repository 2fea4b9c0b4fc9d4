"""Nodes of one cluster that keep their durable types in different databases lose records when keys change
owners: the node whose database is not the cluster's says so, once, at WARNING; nodes that share one say
nothing above DEBUG."""

from __future__ import annotations

import logging
from datetime import timedelta
from pathlib import Path

from tavox import SQL, ActorSystem, Cluster

from processes import Processes
from waiting import until

WRONG = "this node keeps its durable state in another database than the rest of the cluster"
SAME = "this node keeps its durable state in the database of the cluster"



def fast(seeds: list[str]) -> Cluster:
    return Cluster(bind="127.0.0.1:0", seeds=seeds, heartbeat=timedelta(milliseconds=100))


async def three(files: list[Path], caplog) -> list[str]:
    """Three nodes, each with the SQLite database of its file; the lines they logged once all checked."""
    caplog.set_level(logging.DEBUG, logger="tavox")

    def said() -> list[str]:
        return [said for r in caplog.records for said in (WRONG, SAME) if r.getMessage().startswith(said)]

    async with SQL(f"sqlite://{files[0]}?mode=rwc") as a, SQL(f"sqlite://{files[1]}?mode=rwc") as b, \
            SQL(f"sqlite://{files[2]}?mode=rwc") as c:
        nodes: list[ActorSystem] = []
        try:
            for store in (a, b, c):
                node = ActorSystem(store=store, cluster=fast([n.node.address or "" for n in nodes]))
                await node.__aenter__()
                nodes.append(node)
            await until(lambda: len(said()) == 3)
        finally:
            while nodes:
                await nodes.pop().__aexit__(None, None, None)
        # Each database names itself in one reserved record.
        for store in (a, b, c):
            kept = await store.load("tavox", "store")
            assert kept is not None and kept[1] is not None and len(kept[1]) == 16
    return said()


async def test_nodes_with_a_database_each_are_told(tmp_path, caplog):
    said = await three([tmp_path / "a.db", tmp_path / "b.db", tmp_path / "c.db"], caplog)
    # The first node named the cluster's database; the two others are told theirs is another.
    assert sorted(said) == sorted([SAME, WRONG, WRONG])
    assert [r.levelno for r in caplog.records if r.getMessage().startswith(WRONG)] == [logging.WARNING] * 2


async def test_nodes_sharing_one_database_are_not(tmp_path, caplog):
    said = await three([tmp_path / "one.db"] * 3, caplog)
    assert said == [SAME] * 3


async def test_node_processes_with_a_database_each_are_told(tmp_path: Path):
    async with Processes(tmp_path) as cluster:
        nodes = [await cluster.spawn(store=f"sqlite://{tmp_path}/node0.db?mode=rwc",
                                     seeds=[]).ready()]
        for i in (1, 2):
            nodes.append(await cluster.spawn(store=f"sqlite://{tmp_path}/node{i}.db?mode=rwc",
                                             seeds=[nodes[0].address]).ready())
        await cluster.until(lambda: sum(WRONG in line for n in nodes for line in n.logs) == 2,
                            "two nodes logged that their database is not the cluster's")

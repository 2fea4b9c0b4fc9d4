"""The bank of `demo.py` on a small cluster: three nodes in this process, on 127.0.0.1.

Each node is an `ActorSystem` with `Cluster` settings; the second and third join through the first. A key
of `account` lives on the node that owns it, and its balance is kept on three replicas (and in the SQLite
database, as before). An ask made on any node goes to the owner. Then one node leaves: its keys move to
the others, and their balances go with them. The balances stay in examples/state/ for the next run.
"""

from __future__ import annotations

import asyncio
import logging
import sys
from datetime import timedelta
from pathlib import Path

from tavox import SQL, ActorSystem, Cluster

from demo import STATE, Balance, Deposit, Transfer, account

PEOPLE = ["alice", "bob", "carol", "dave", "erin", "frank"]


def settings(seeds: list[str]) -> Cluster:
    return Cluster(bind="127.0.0.1:0", seeds=seeds, name="bank", heartbeat=timedelta(milliseconds=200))


def address(system: ActorSystem) -> str:
    """The address a node of a cluster advertises (a system outside a cluster has none)."""
    assert system.node.address is not None
    return system.node.address


async def owners(system: ActorSystem) -> dict[str, str | None]:
    placements = {who: await system.placement(account, who) for who in PEOPLE}
    return {who: p.owner.address for who, p in placements.items() if p.owner is not None}


async def main(database: Path) -> None:
    nodes: list[ActorSystem] = []
    async with SQL(f"sqlite://{database}?mode=rwc") as store:
        try:
            for _ in range(3):
                node = ActorSystem(store=store, cluster=settings([address(n) for n in nodes]))
                await node.__aenter__()
                nodes.append(node)
            await show(nodes)
        finally:
            for node in reversed(nodes):
                await node.__aexit__(None, None, None)


async def show(nodes: list[ActorSystem]) -> None:
    while any(len(n.members) < 3 for n in nodes):
        await asyncio.sleep(0.05)
    print("three nodes:", ", ".join(address(n) for n in nodes))

    # Asks from every node reach each key's owner, wherever it is.
    for i, who in enumerate(PEOPLE):
        await nodes[i % 3].ref(account, who).ask(Deposit(100 + 10 * i))
    alice = nodes[2].ref(account, "alice")
    print("alice sends bob 25, asked on the third node:",
          await alice.ask(Transfer(25, nodes[1].ref(account, "bob"))))
    where = await owners(nodes[0])
    for who in PEOPLE:
        print(f"  {who:6} on {where[who]}: {await nodes[0].ref(account, who).ask(Balance())}")

    # The second node leaves; its keys move to the two left, with their balances.
    leaving = nodes[1]
    gone = address(leaving)
    moved = [who for who in PEOPLE if where[who] == gone]
    nodes.remove(leaving)
    await leaving.__aexit__(None, None, None)
    print(f"{gone} left; it owned {', '.join(moved) or 'no key'}")
    where = await owners(nodes[0])
    for who in PEOPLE:
        balance = await nodes[1].ref(account, who).ask(Balance())
        print(f"  {who:6} on {where[who]}: {balance}{'  (moved)' if who in moved else ''}")


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="  (log) %(message)s")
    STATE.mkdir(exist_ok=True)
    asyncio.run(main(STATE / "cluster-bank.db"))

"""That the nodes of a cluster keep their durable types in one database.

A key's record is looked up in the store of whichever node owns the key, and owners change as nodes come and
go: nodes that each keep a database of their own lose records on a restart. So each database of the `SQL`
store holds a record that names it, made by the first node that uses it, and a node that joins with one
sets that name in a register of the cluster when the register is empty, or compares its own with it; a
node whose database has another name logs one warning. What the nodes exchange for it is an ordinary
register key.
"""

from __future__ import annotations

import asyncio
import logging
import uuid
from typing import Any

# The reserved record of a database: no actor type's name lacks the colon.
RECORD = ("tavox", "store")
# The register of the cluster that holds the name of its database.
KEY = "tavox:store"
# The version of the reserved record: the first one made wins, whoever made it.
FIRST = bytes(31) + b"\x01"
# How long the member list stays as it is before the check asks the cluster: while keys move between nodes
# a take can meet replicas still receiving its key and fail, which the observer would report.
SETTLED = 2.0

_checks: set[asyncio.Task[None]] = set()


def check(system: Any, store: Any) -> None:
    """Checks, beside the node's work, that `store` is the database the cluster keeps its state in.

    Only the built-in `SQL` store is checked: a store object of the user's own keeps only what the node
    gives it.
    """
    from tavox import SQL

    if not isinstance(store, SQL):
        return
    task = asyncio.get_running_loop().create_task(_check(system, store))
    _checks.add(task)
    task.add_done_callback(_checks.discard)


async def name(store: Any) -> bytes:
    """The name of the database `store` keeps its records in, made when it has none."""
    kept = await store.load(*RECORD)
    if kept is None or kept[1] is None:
        await store.save(*RECORD, FIRST, uuid.uuid4().bytes)
        kept = await store.load(*RECORD)
    if kept is None or kept[1] is None:
        raise LookupError("the store did not keep its name")
    return bytes(kept[1])


async def settled(system: Any) -> None:
    """Returns once the node's member list has not changed for `SETTLED` seconds."""
    loop = asyncio.get_running_loop()
    seen, since = None, loop.time()
    while True:
        members = sorted((str(m.node), m.status) for m in system.members)
        if members != seen:
            seen, since = members, loop.time()
        elif loop.time() - since >= SETTLED:
            return
        await asyncio.sleep(SETTLED / 8)


async def _check(system: Any, store: Any) -> None:
    from tavox.collections import Register

    log = logging.getLogger("tavox")
    pause, failure = 0.1, None
    for _ in range(10):
        try:
            await settled(system)
            mine = await name(store)
            cluster: Register[bytes] = Register(system, KEY)
            if await cluster.compare_and_set(None, mine):
                theirs: bytes | None = mine
            else:
                theirs = await cluster.get()
            if theirs == mine:
                log.debug("this node keeps its durable state in the database of the cluster")
                return
            if theirs is not None:
                log.warning("this node keeps its durable state in another database than the rest of the "
                            "cluster: every node of a cluster must use one database, or records are lost "
                            "when keys change owners")
                return
        except RuntimeError:
            return  # the system stopped, or its store closed
        except Exception as e:  # a cluster still settling: try again a little later
            failure = e
        await asyncio.sleep(pause)
        pause = min(pause * 2, 5.0)
    log.debug("could not check that this node uses the database of the cluster: %s", failure)

"""One node of a test cluster, run as its own process by `processes.py`.

It takes its settings as JSON in its first argument, enters an `ActorSystem` with them, and then speaks
JSON lines: each line it reads on stdin is a command with an "id", answered by one line with that "id";
every observer event is written as a line of its own, {"event": class name, ...fields}, and so is each
line of the logger "tavox", {"log": level, "message": text}. The line
{"ready": address, "incarnation": ...} says the node joined. The command "leave" leaves gracefully and
ends the process; the end of stdin (the test went away) ends it at once. With "store" (a URL) the
node keeps its durable types in the `SQL` store of that database; with "via" (a map of addresses) it
dials each address of the map through the address it maps to.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys
import time
from dataclasses import fields, is_dataclass
from datetime import timedelta
from typing import Any

import tavox
import tavox.collections
from tavox import SQL, TLS, ActorSystem, Cluster, Limits, Overlay

import cluster_types


def out(line: dict[str, Any]) -> None:
    sys.stdout.write(json.dumps(line, default=str) + "\n")
    sys.stdout.flush()


def plain(value: Any) -> Any:
    if isinstance(value, tavox.NodeId):
        return {"address": value.address, "incarnation": str(value.incarnation)}
    if is_dataclass(value) and not isinstance(value, type):
        return {f.name: plain(getattr(value, f.name)) for f in fields(value)}
    if isinstance(value, (tuple, list, frozenset, set)):
        return [plain(v) for v in value]
    if isinstance(value, BaseException):
        return f"{type(value).__name__}: {value}"
    return value


def observer(event: tavox.Event) -> None:
    out({"event": type(event).__name__, **plain(event)})


class Lines(logging.Handler):
    """Each line of the logger "tavox" as {"log": level, "message": text}."""

    def emit(self, record: logging.LogRecord) -> None:
        out({"log": record.levelname, "message": record.getMessage()})


def settings(config: dict[str, Any]) -> Cluster:
    seconds = lambda name, default: timedelta(seconds=config.get(name, default))  # noqa: E731
    tls = config.get("tls")
    # Addresses dialled through another (a proxy of the test's, which can cut the link).
    via = config.get("via") or {}
    return Cluster(
        bind=config.get("bind", "127.0.0.1:0"),
        seeds=config.get("seeds", []),
        name=config.get("name", "tavox"),
        heartbeat=seconds("heartbeat", 0.25),
        suspect_after=seconds("suspect_after", 2),
        dead_after=seconds("dead_after", 3),
        remove_after=None if config.get("remove_after") is None else seconds("remove_after", 0),
        anti_entropy=seconds("anti_entropy", 1),
        overlay=Overlay(graft_after=timedelta(milliseconds=200), shuffle_every=timedelta(seconds=5)),
        tls=TLS(**tls) if tls else None,
        limits=Limits(**config.get("limits", {})),
        address_map=(lambda address: via.get(address, address)) if via else None,
    )


async def command(system: ActorSystem, line: dict[str, Any]) -> Any:
    op = line["op"]
    kinds = {"register": cluster_types.register, "local": cluster_types.local, "account": cluster_types.account,
             "sleeper": cluster_types.sleeper, "ticker": cluster_types.ticker}
    if op == "members":
        return plain(system.members)
    if op == "node":
        return plain(system.node)
    if op == "placement":
        at = line.get("at")
        return plain(await system.placement(kinds[line["actor"]], line["key"], **({"at": at} if at else {})))
    if op in ("put", "read"):
        at = line.get("at")
        ref = system.ref(kinds[line.get("actor", "register")], line["key"], **({"at": at} if at else {}))
        msg = cluster_types.Put(line["value"]) if op == "put" else cluster_types.Read()
        return plain(await ref.ask(msg))
    if op == "stats":
        return plain(system.stats())
    if op == "count":
        # A counter of the node's own code, of any count and level.
        counter = tavox.collections.Counter(system, line["key"], replicas=line["replicas"], write=line["write"])
        await counter.add(1)
        return await counter.get()
    if op == "activations":
        return [[a.actor, a.key] for a in system.activations()]
    if op == "release":
        return await system.release(kinds[line["actor"]], line["key"])
    if op == "stored":
        return [list(item) for item in await system._stored()]
    if op == "block":
        # The loop stops for a while, as a body that blocks it would make it.
        time.sleep(line["seconds"])
        return system._held()
    if op == "held":
        return system._held()
    raise ValueError(f"unknown command {op!r}")


async def serve(system: ActorSystem) -> None:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    tasks: set[asyncio.Task[None]] = set()

    async def answer(line: dict[str, Any]) -> None:
        try:
            out({"id": line["id"], "ok": await command(system, line)})
        except Exception as e:  # the test reads every failure as text
            out({"id": line["id"], "error": f"{type(e).__name__}: {e}"})

    while raw := await reader.readline():
        line = json.loads(raw)
        if line["op"] == "leave":
            for task in tasks:
                task.cancel()
            return
        task = asyncio.create_task(answer(line))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
    # The test is gone: nobody will read a graceful leave.
    os._exit(0)


async def main() -> None:
    config = json.loads(sys.argv[1])
    logging.getLogger("tavox").addHandler(Lines())
    if url := config.get("store"):
        async with SQL(url) as store:
            await run(config, store)
    else:
        await run(config, None)


async def run(config: dict[str, Any], store: SQL | None) -> None:
    system = ActorSystem(
        cluster=settings(config),
        store=store,
        observer=observer,
        leave_timeout=timedelta(seconds=config.get("leave_timeout", 10)),
        write_timeout=timedelta(seconds=config.get("write_timeout", 5)),
        ask_timeout=timedelta(seconds=config.get("ask_timeout", 10)),
    )
    system._learn(cluster_types.register)
    system._learn(cluster_types.local)
    system._learn(cluster_types.account)
    system._learn(cluster_types.tracked)
    async with system:
        node = system.node
        out({"ready": node.address, "incarnation": str(node.incarnation), "pid": os.getpid()})
        await serve(system)
    out({"left": True})


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except tavox.Refused as e:
        out({"refused": str(e)})
        sys.exit(3)

"""Chaos on a cluster of five node processes on 127.0.0.1: for SECONDS, nodes are killed and restarted,
paused and continued, and leave and come back, while clients write and read registers. Then everything
is continued, the cluster settles, every register is read once more, and the history is checked for
lost confirmed writes and reads that no order of the operations explains.

    python scripts/chaos.py SECONDS [--seed N] [--nodes 5] [--keys 24] [--clients 8]

The last line is `ops: N, lost: L, non-linearizable: K`; the exit status is 1 when L or K is not 0.
Every process it starts is ended when it ends, whatever happens.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import os
import random
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(HERE))

from tavox import Client  # noqa: E402

import cluster_types as ct  # noqa: E402
from history import History, Op, check  # noqa: E402
from processes import Node, Processes  # noqa: E402

# Quick failure detection, so that a run sees many failovers.
TIMINGS = {"heartbeat": 0.2, "suspect_after": 1.0, "dead_after": 1.5, "remove_after": 4, "ask_timeout": 3,
           "leave_timeout": 3}


async def fault(cluster: Processes, nodes: int, rng: random.Random, log) -> None:
    """One fault on a random node, and its repair: never more than two of the nodes away at once."""
    live = cluster.live()
    if len(live) <= nodes - 2:
        await asyncio.sleep(0.5)
        return
    node = rng.choice(live)
    kind = rng.choice(["kill", "pause", "pause", "leave"])
    log(f"{kind} {node}")
    if kind == "kill":
        node.kill()
        await asyncio.sleep(rng.uniform(0.5, 4))
        await restart(cluster, node, log)
    elif kind == "pause":
        node.stop()
        await asyncio.sleep(rng.uniform(0.3, 5))
        node.cont()
    else:
        try:
            await node.leave(limit=60)
        except Exception as e:  # a leave that cannot finish is a kill
            log(f"leave of {node} failed: {e}")
            node.kill()
        await asyncio.sleep(rng.uniform(0.5, 2))
        await restart(cluster, node, log)


async def restart(cluster: Processes, node: Node, log) -> None:
    """A new node in place of `node`, on its address when that is free: the client's seeds, the first
    nodes' addresses, then still lead to the cluster after every first node was replaced."""
    config = {k: v for k, v in node.config.items() if k != "seeds"}
    for bind in ([node.address] if node.address else []) + ["127.0.0.1:0"]:
        fresh = cluster.spawn(**{**config, "bind": bind})
        try:
            await fresh.ready(limit=60)
            log(f"restarted as {fresh}")
            return
        except Exception as e:
            log(f"restart on {bind} failed: {e}")
            fresh.kill()


async def client_loop(client: Client, keys: list[str], history: History, values, stop: asyncio.Event,
                      rng: random.Random) -> None:
    while not stop.is_set():
        key = rng.choice(keys)
        ref = client.ref(ct.register, key)
        call = time.monotonic()
        if rng.random() < 0.5:
            value = next(values)
            try:
                where = await ref.ask(ct.Put(value))
                history.write(key, value, call, time.monotonic(), where.node)
            except Exception:
                history.write(key, value, call, None)
                await asyncio.sleep(0.05)
        else:
            try:
                where = await ref.ask(ct.Read())
            except Exception:
                await asyncio.sleep(0.05)
                continue
            history.read(key, where.value, call, time.monotonic(), where.node)


async def final_read(client: Client, key: str, limit: float = 120) -> Op:
    deadline = time.monotonic() + limit
    while True:
        call = time.monotonic()
        try:
            where = await client.ref(ct.register, key).ask(ct.Read())
            return Op("read", key, where.value, call, time.monotonic(), where.node)
        except Exception:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.2)


async def main(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    log = (lambda text: print(f"[{time.monotonic() - began:7.1f}] {text}", flush=True)) if args.verbose else (
        lambda text: None)
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tavox-chaos-") as folder:
        async with Processes(Path(folder), **TIMINGS) as cluster:
            await cluster.start(args.nodes)
            seeds = [n.address for n in cluster.live()]
            history = History()
            values = itertools.count(1)
            keys = [f"r{i}" for i in range(args.keys)]
            stop = asyncio.Event()
            async with Client(seeds=seeds, ask_timeout=timedelta(seconds=TIMINGS["ask_timeout"]),
                              sync_every=timedelta(seconds=0.5)) as client:
                clients = [asyncio.create_task(client_loop(client, keys, history, values, stop,
                                                           random.Random(rng.random())))
                           for _ in range(args.clients)]
                end = time.monotonic() + args.seconds
                while time.monotonic() < end:
                    await fault(cluster, args.nodes, rng, log)
                    await asyncio.sleep(rng.uniform(0.2, 1.5))
                stop.set()
                await asyncio.gather(*clients)
                for node in cluster.nodes:
                    node.cont()
                for node in list(cluster.nodes):
                    taken = {n.address for n in cluster.live()}
                    if len(taken) < args.nodes and not node.alive and node.address not in taken:
                        await restart(cluster, node, log)
                while len(cluster.live()) < args.nodes:
                    await restart(cluster, cluster.nodes[0], log)
                await cluster.converged()
                finals = {key: await final_read(client, key) for key in keys}
                nodes = list(cluster.nodes)
    checking = time.monotonic()
    verdict = check(history, finals)
    log(f"history of {len(history.ops)} operations checked in {time.monotonic() - checking:.1f} s")
    if verdict.keys:
        print(f"keys at fault: {', '.join(verdict.keys)} (seed {args.seed})")
        if args.dump:
            with open(args.dump, "w") as out:
                for key in verdict.keys:
                    for op in sorted(history.by_key()[key] + [finals[key]], key=lambda o: o.call):
                        out.write(f"{key} {op.kind} {op.value} {op.call - began:.3f} {op.ret - began:.3f} {op.node}\n")
                # What each node saw of the members, for the times of the operations above.
                for node in nodes:
                    for e in node.seen("MemberChanged"):
                        out.write(f"# {e['at'] - began:.3f} node {node.index} ({node.address}): "
                                  f"{e['node']['address']} {e.get('previous')} -> {e.get('status')}\n")
    print(verdict.line(), flush=True)
    return 1 if verdict.lost or verdict.non_linearizable else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--seed", type=int, default=int(os.environ.get("TAVOX_SEED", random.randrange(2**32))))
    parser.add_argument("--nodes", type=int, default=5)
    parser.add_argument("--keys", type=int, default=24)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--dump", help="a file to write the operations of the keys at fault to")
    sys.exit(asyncio.run(main(parser.parse_args())))

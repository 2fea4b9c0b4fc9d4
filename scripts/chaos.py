"""Chaos on a cluster of five node processes on 127.0.0.1: for SECONDS, nodes are killed and restarted,
paused and continued, and leave and come back, and with `--faults process,network` the links between
them are cut and healed as well (one way or both ways, between two nodes, around one node, or between
two groups of two and three, some for longer than `dead_after`), while clients write and read
registers. Then every link heals, everything is continued, the cluster settles, every register is read
once more, and the history is checked for lost confirmed writes and reads that no order of the
operations explains.

    python scripts/chaos.py SECONDS [--seed N] [--faults process|network|process,network] [--nodes 5]
                                    [--keys 24] [--clients 8] [--verbose] [--dump FILE] [--logs DIR]

The faults are those of the processes unless `--faults` asks for the links too; `make test` and the
mutants run with both.

Every node has a fixed address, kept across its restarts, and dials every other node through a proxy of
this script (tests/links.py, through the cluster's `address_map` setting), which holds the bytes of a
cut direction until it heals. The clients reach the nodes directly.

A read answered from an activation's memory after a newer write was confirmed elsewhere (a paused or cut
off owner that another node overtook) fails the run like any other read no order explains; such reads
are also counted (tests/history.py, `stale_reads`). The last line is
`ops: N, lost: L, non-linearizable: K, stale reads: S`; the exit status is 1 when L, K or S is not 0.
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
from links import Links, free_addresses  # noqa: E402
from processes import Node, Processes  # noqa: E402

# Quick failure detection, so that a run sees many failovers.
TIMINGS = {"heartbeat": 0.2, "suspect_after": 1.0, "dead_after": 1.5, "remove_after": 4, "ask_timeout": 3,
           "leave_timeout": 3}
DEAD = TIMINGS["suspect_after"] + TIMINGS["dead_after"]


class Chaos:
    """The node of each slot (its address fixed), the links between them, and the faults."""

    def __init__(self, cluster: Processes, links: Links, rng: random.Random, log) -> None:
        self.cluster = cluster
        self.links = links
        self.rng = rng
        self.log = log
        self.slots: list[Node | None] = [None] * len(links.addresses)
        self.busy: set[int] = set()  # slots a process fault is working on

    def config(self, slot: int) -> dict:
        return {"bind": self.links.addresses[slot], "via": self.links.via(slot)}

    def seeds(self, slot: int) -> list[str]:
        return [a for s, a in enumerate(self.links.addresses) if s != slot]

    async def start(self) -> None:
        """Every node starts at once with every other as its seed: a node the cluster removes starts
        again on its own (as a new node, with the settings it had), and one without seeds would found a
        cluster of its own."""
        spawned = [self.cluster.spawn(seeds=self.seeds(slot), **self.config(slot)) for slot in range(len(self.slots))]
        for slot, node in enumerate(spawned):
            self.slots[slot] = await node.ready()
        await self.cluster.converged()

    def live(self) -> list[int]:
        return [s for s, n in enumerate(self.slots) if n is not None and n.alive and not n.paused and not n.left]

    async def restart(self, slot: int) -> None:
        """A new node on the slot's address; its old process has ended. It may take a few tries: the
        address may still be held for a moment, or the node may not find a majority yet."""
        for attempt in itertools.count():
            fresh = self.cluster.spawn(seeds=self.seeds(slot), **self.config(slot))
            try:
                self.slots[slot] = await fresh.ready(limit=60)
                self.log(f"restarted slot {slot} as {fresh}")
                return
            except Exception as e:
                self.log(f"restart of slot {slot} failed: {str(e).splitlines()[0]}")
                fresh.kill()
                if attempt >= 20:
                    raise
                await asyncio.sleep(0.5)

    async def process_fault(self) -> None:
        """A kill, a pause or a leave of one node, and its repair: never more than two of the nodes away
        at once by these faults."""
        live = [s for s in self.live() if s not in self.busy]
        if len(live) <= len(self.slots) - 2:
            await asyncio.sleep(0.5)
            return
        slot = self.rng.choice(live)
        node = self.slots[slot]
        kind = self.rng.choice(["kill", "pause", "pause", "leave"])
        self.busy.add(slot)
        try:
            self.log(f"{kind} slot {slot} ({node})")
            if kind == "kill":
                node.kill()
                await asyncio.sleep(self.rng.uniform(0.5, 4))
                await self.restart(slot)
            elif kind == "pause":
                node.stop()
                await asyncio.sleep(self.rng.uniform(0.3, 5))
                node.cont()
            else:
                try:
                    await node.leave(limit=60)
                except Exception as e:  # a leave that cannot finish is a kill
                    self.log(f"leave of {node} failed: {str(e).splitlines()[0]}")
                    node.kill()
                await asyncio.sleep(self.rng.uniform(0.5, 2))
                await self.restart(slot)
        finally:
            self.busy.discard(slot)

    def duration(self) -> float:
        """Short cuts, cuts about as long as it takes to declare a node dead, and longer ones, all shorter
        than it takes to remove a dead node (what only a removed node kept is gone by design)."""
        return self.rng.choice([self.rng.uniform(0.1, 1.0), self.rng.uniform(1.0, DEAD),
                                self.rng.uniform(DEAD, DEAD + TIMINGS["remove_after"] / 2)])

    async def network_fault(self) -> None:
        """Cuts links, waits, and heals them."""
        n = len(self.slots)
        kind = self.rng.choice(["one way", "both ways", "isolated", "isolated one way", "split", "split one way"])
        if kind in ("one way", "both ways"):
            a, b = self.rng.sample(range(n), 2)
            self.links.cut(a, b, both=kind == "both ways")
            what = f"{a} -> {b}" if kind == "one way" else f"{a} <-> {b}"
        elif kind.startswith("isolated"):
            a = self.rng.randrange(n)
            self.links.isolate(a, both=kind == "isolated")
            what = f"{a} from the rest" + (" (what it sends)" if kind != "isolated" else "")
        else:
            order = list(range(n))
            self.rng.shuffle(order)
            one, other = order[:2], order[2:]
            self.links.split(one, other, both=kind == "split")
            what = f"{sorted(one)} from {sorted(other)}" + (" (what the two send)" if kind != "split" else "")
        lasting = self.duration()
        self.log(f"cut {what} for {lasting:.1f} s")
        await asyncio.sleep(lasting)
        self.links.heal()
        self.log("healed")

    async def settle(self) -> None:
        """Heals, continues and restarts everything, and waits for the members to agree."""
        self.links.heal()
        for node in self.slots:
            if node is not None:
                node.cont()
        for slot, node in enumerate(self.slots):
            if node is None or not node.alive or node.left:
                await self.restart(slot)
        await self.cluster.converged([self.slots[s] for s in range(len(self.slots))])


async def faults(chaos: Chaos, kind: str, end: float) -> None:
    while time.monotonic() < end:
        await (chaos.process_fault() if kind == "process" else chaos.network_fault())
        await asyncio.sleep(chaos.rng.uniform(0.2, 1.5))


async def client_loop(client: Client, keys: list[str], history: History, values, stop: asyncio.Event,
                      rng: random.Random) -> None:
    while not stop.is_set():
        key = rng.choice(keys)
        ref = client.ref(ct.tracked, key)
        call = time.monotonic()
        if rng.random() < 0.5:
            value = next(values)
            try:
                seen = await ref.ask(ct.Set(value))
                history.write(key, value, call, time.monotonic(), seen.node, seen.run, seen.step)
            except Exception:
                history.write(key, value, call, None)
                await asyncio.sleep(0.05)
        else:
            try:
                seen = await ref.ask(ct.Get())
            except Exception:
                await asyncio.sleep(0.05)
                continue
            history.read(key, seen.value, call, time.monotonic(), seen.node, seen.run, seen.step)


async def final_read(client: Client, key: str, limit: float = 120) -> Op:
    deadline = time.monotonic() + limit
    while True:
        call = time.monotonic()
        try:
            seen = await client.ref(ct.tracked, key).ask(ct.Get())
            return Op("read", key, seen.value, call, time.monotonic(), seen.node)
        except Exception:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.2)


async def main(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    began = time.monotonic()
    log = (lambda text: print(f"[{time.monotonic() - began:7.1f}] {text}", flush=True)) if args.verbose else (
        lambda text: None)
    addresses = free_addresses(args.nodes)
    links = Links(addresses)
    links.start()
    try:
        with tempfile.TemporaryDirectory(prefix="tavox-chaos-") as folder:
            if args.logs:
                folder = args.logs
                Path(folder).mkdir(parents=True, exist_ok=True)
            async with Processes(Path(folder), **TIMINGS) as cluster:
                chaos = Chaos(cluster, links, rng, log)
                await chaos.start()
                history = History()
                values = itertools.count(1)
                keys = [f"r{i}" for i in range(args.keys)]
                stop = asyncio.Event()
                async with Client(seeds=addresses, ask_timeout=timedelta(seconds=TIMINGS["ask_timeout"]),
                                  sync_every=timedelta(seconds=0.5)) as client:
                    clients = [asyncio.create_task(client_loop(client, keys, history, values, stop,
                                                               random.Random(rng.random())))
                               for _ in range(args.clients)]
                    end = time.monotonic() + args.seconds
                    await asyncio.gather(*(faults(chaos, kind, end) for kind in args.faults.split(",")))
                    stop.set()
                    await asyncio.gather(*clients)
                    await chaos.settle()
                    finals = {key: await final_read(client, key) for key in keys}
                    nodes = list(cluster.nodes)
    finally:
        links.stop()
    checking = time.monotonic()
    verdict = check(history, finals)
    log(f"history of {len(history.ops)} operations checked in {time.monotonic() - checking:.1f} s; "
        f"{links.connections} connections through the links")
    if verdict.keys:
        print(f"keys at fault: {', '.join(verdict.keys)} (seed {args.seed})")
        if args.dump:
            with open(args.dump, "w") as out:
                for key in verdict.keys:
                    for op in sorted(history.by_key()[key] + [finals[key]], key=lambda o: o.call):
                        out.write(f"{key} {op.kind} {op.value} {op.call - began:.3f} {op.ret - began:.3f} {op.node} "
                                  f"{op.run}/{op.step}\n")
                # What each node saw of the members, for the times of the operations above.
                for node in nodes:
                    for e in node.seen("MemberChanged"):
                        out.write(f"# {e['at'] - began:.3f} node {node.index} ({node.address}): "
                                  f"{e['node']['address']} {e.get('previous')} -> {e.get('status')}\n")
    print(verdict.line(), flush=True)
    return 1 if verdict.lost or verdict.non_linearizable or verdict.stale else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--seed", type=int, default=int(os.environ.get("TAVOX_SEED", random.randrange(2**32))))
    parser.add_argument("--nodes", type=int, default=5)
    parser.add_argument("--keys", type=int, default=24)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--faults", default="process",
                        help="which kinds of fault to inject, side by side: process, network or process,network")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--dump", help="a file to write the operations of the keys at fault to")
    parser.add_argument("--logs", help="a folder to keep the nodes' output in")
    sys.exit(asyncio.run(main(parser.parse_args())))

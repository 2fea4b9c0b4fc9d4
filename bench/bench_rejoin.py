"""How long keys stay unanswerable when a node dies and when it comes back: three node processes on
127.0.0.1 with the cluster's default timings, and a client asking 30 keys, each in a loop of its own;
one node is killed (SIGKILL), and 15 s later a new process is started on its address.

For each phase (before the kill, after the kill, after the restart) it prints the longest time any key
went without an answer from the moment the phase began, and the asks that failed in it. The quiet phase
before the kill is the baseline the other two are measured against; the phase after the kill is also
given as a multiple of `dead_after`, which is how long the cluster waits before it takes a silent node
for dead.

    python bench/bench_rejoin.py [--down 15] [--after 20] [--dead-after 10] [--verbose]

The last line is `after restart: longest X ms, failed F`.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import timedelta
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(HERE))

from tavox import Client  # noqa: E402

import cluster_types as ct  # noqa: E402
from processes import Processes  # noqa: E402

KEYS = 30


@dataclass
class Key:
    """The asks of one key: when each was called and came back, whether it was answered, and by whom."""

    asks: list[tuple[float, float, str | None]] = field(default_factory=list)
    errors: list[tuple[float, float, str]] = field(default_factory=list)

    def answers(self) -> list[tuple[float, str]]:
        return [(ret, node) for _, ret, node in self.asks if node is not None]

    def longest(self, start: float, end: float) -> float:
        """The longest time within [start, end) between two answers, or from `start` to the first."""
        longest = 0.0
        last = start
        for ret, _ in self.answers():
            if ret <= start:
                continue
            longest = max(longest, min(ret, end) - last)
            if ret >= end:
                return longest
            last = ret
        return max(longest, end - last)

    def failed(self, start: float, end: float) -> int:
        return sum(1 for _, ret, node in self.asks if node is None and start <= ret < end)


async def ask_loop(client: Client, key: str, record: Key, stop: asyncio.Event) -> None:
    ref = client.ref(ct.register, key)
    while not stop.is_set():
        call = time.monotonic()
        try:
            where = await ref.ask(ct.Read())
            record.asks.append((call, time.monotonic(), where.node))
        except Exception as e:
            record.asks.append((call, time.monotonic(), None))
            record.errors.append((call, time.monotonic(), f"{type(e).__name__}: {e}"))
            await asyncio.sleep(0.01)


def phase(records: dict[str, Key], start: float, end: float) -> tuple[float, int]:
    longest = max(r.longest(start, end) for r in records.values())
    failed = sum(r.failed(start, end) for r in records.values())
    return longest * 1000, failed


async def main(args: argparse.Namespace) -> None:
    timings = {"heartbeat": args.dead_after / 10, "suspect_after": args.dead_after / 2,
               "dead_after": args.dead_after, "remove_after": 6 * args.dead_after, "anti_entropy": args.dead_after}
    with tempfile.TemporaryDirectory(prefix="tavox-rejoin-") as folder:
        if args.logs:
            folder = args.logs
            Path(folder).mkdir(parents=True, exist_ok=True)
        async with Processes(Path(folder), **timings) as cluster:
            nodes = await cluster.start(3)
            async with Client(seeds=[n.address for n in nodes], ask_timeout=timedelta(seconds=args.ask_timeout),
                              sync_every=timedelta(seconds=0.5)) as client:
                keys = [f"k{i}" for i in range(KEYS)]
                for key in keys:
                    await client.ref(ct.register, key).ask(ct.Put(1))
                records = {key: Key() for key in keys}
                stop = asyncio.Event()
                loops = [asyncio.create_task(ask_loop(client, key, records[key], stop)) for key in keys]
                began = time.monotonic()
                await asyncio.sleep(args.quiet)
                victim = nodes[-1]
                killed = time.monotonic()
                victim.kill()
                await asyncio.sleep(args.down)
                restarted = time.monotonic()
                config = {k: v for k, v in victim.config.items() if k != "seeds"}
                fresh = await cluster.spawn(**{**config, "bind": victim.address}).ready()
                joined = time.monotonic()
                await asyncio.sleep(args.after)
                stop.set()
                await asyncio.gather(*loops)
                ended = time.monotonic()
                handoffs = [(e["at"], n.index, e["event"], e["actor"], e["direction"])
                            for n in cluster.live() for e in n.events
                            if e["event"].startswith("Handoff") and e["at"] >= restarted]
    print(f"killed {victim.address}; restarted it {args.down:.0f} s later, joined in "
          f"{1000 * (joined - restarted):.0f} ms as {fresh}")
    if args.verbose:
        for at, index, event, actor, direction in sorted(handoffs):
            print(f"  {at - restarted:7.2f} s  node {index} {event} {actor} {direction}")
        for key, r in records.items():
            answers = r.answers()
            for (a, by), (b, then) in zip(answers, answers[1:]):
                if b - a > 0.3:
                    print(f"  {key}: unanswered {a - restarted:7.2f} .. {b - restarted:7.2f} s ({by} -> {then})")
            for call, ret, error in r.errors:
                if call >= restarted - 2:
                    print(f"  {key}: failed {call - restarted:7.2f} .. {ret - restarted:7.2f} s: {error}")
    quiet = phase(records, began, killed)
    kill = phase(records, killed, restarted)
    rejoin = phase(records, restarted, ended)
    base = max(quiet[0], 1.0)
    print(f"quiet: longest {quiet[0]:.0f} ms, failed {quiet[1]}")
    print(f"after kill: longest {kill[0]:.0f} ms, failed {kill[1]}")
    print(f"ratios: after kill {kill[0] / 1000 / args.dead_after:.2f}x dead_after and {kill[0] / base:.0f}x quiet; "
          f"after restart {rejoin[0] / base:.1f}x quiet")
    print(f"after restart: longest {rejoin[0]:.0f} ms, failed {rejoin[1]}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quiet", type=float, default=5, help="seconds asked before the kill")
    parser.add_argument("--down", type=float, default=15, help="seconds between the kill and the restart")
    parser.add_argument("--after", type=float, default=20, help="seconds asked after the restart")
    parser.add_argument("--dead-after", type=float, default=10)
    parser.add_argument("--ask-timeout", type=float, default=2)
    parser.add_argument("--verbose", action="store_true", help="the handoffs and every stretch without answers")
    parser.add_argument("--logs", help="a folder to keep the nodes' output in")
    asyncio.run(main(parser.parse_args()))

"""The durable collections on a cluster of three node processes, while the owner of their key is killed:
a counter counts every confirmed increment once, a semaphore never has more leases out than its
capacity, and a queue hands out every confirmed item once.

The clients are `Client`s of the test process. An ask whose answer never came (a time-out or a failure
while the owner was replaced) may have taken effect or not; the checks allow exactly that and nothing
more."""

from __future__ import annotations

import asyncio
import itertools
from contextlib import AsyncExitStack
from datetime import timedelta

from tavox import Client
from tavox import collections as tc
from tavox.collections import Counter, Queue, Semaphore

from processes import Node, Processes

# Short enough that a killed owner's asks give up and are tried again within the failover.
ASK_TIMEOUT = timedelta(seconds=3)


def client(nodes: list[Node]) -> Client:
    return Client(seeds=[n.address for n in nodes], ask_timeout=ASK_TIMEOUT)


async def owner(cluster: Processes, caller: Client, actor, key: str) -> Node:
    """The live node that owns `key` of `actor`, once the caller knows one."""

    async def placed() -> Node:
        where = await caller.placement(actor, key)
        assert where.owner is not None, f"{key} has no owner yet"
        found = [n for n in cluster.live() if n.address == where.owner.address]
        assert found, f"{key} is owned by {where.owner.address}, not a live node"
        return found[0]

    return await cluster.eventually(placed, f"an owner of {key}")


async def settled(cluster: Processes, survivors: list[Node], progress, what: str) -> None:
    """Waits until the survivors agree on their members and the work made progress again."""
    await cluster.converged(survivors)
    before = progress()
    await cluster.until(lambda: progress() > before + 20, f"{what} goes on after the failover")


async def answered(cluster: Processes, ask, what: str):
    """The answer of `ask`, tried again until it comes."""

    async def once():
        try:
            return await ask()
        except Exception as e:  # noqa: BLE001 - the cluster settles: any failure is tried again
            raise AssertionError(f"{type(e).__name__}: {e}") from e

    return await cluster.eventually(once, what)


async def test_a_counter_counts_every_confirmed_increment_once_across_a_killed_owner(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with AsyncExitStack() as stack:
            callers = [await stack.enter_async_context(client(nodes)) for _ in range(3)]
            counters = [Counter(c, "hits") for c in callers]
            confirmed = unconfirmed = 0
            stop = asyncio.Event()

            async def adder(counter: Counter) -> None:
                nonlocal confirmed, unconfirmed
                while not stop.is_set():
                    try:
                        await counter.add(1)
                    except Exception:  # noqa: BLE001 - counted as maybe applied
                        unconfirmed += 1
                        await asyncio.sleep(0.05)
                    else:
                        confirmed += 1

            adders = [asyncio.create_task(adder(counters[i % len(counters)])) for i in range(24)]
            try:
                await cluster.until(lambda: confirmed >= 200, "increments are confirmed")
                victim = await owner(cluster, callers[0], tc.counter.actor, "hits")
                victim.kill()
                await settled(cluster, [n for n in nodes if n is not victim], lambda: confirmed, "counting")
            finally:
                stop.set()
                await asyncio.gather(*adders)
            final = await answered(cluster, counters[1].get, "the counter answers")
            assert confirmed <= final <= confirmed + unconfirmed, (final, confirmed, unconfirmed)


async def test_a_semaphore_never_grants_more_than_its_capacity_across_a_killed_owner(tmp_path):
    capacity = 2
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with client(nodes) as caller:
            semaphore = Semaphore(caller, "printers", capacity=capacity)
            holding = most = 0
            tokens: list[int] = []
            failures: list[str] = []
            stop = asyncio.Event()

            async def worker() -> None:
                nonlocal holding, most
                while not stop.is_set():
                    try:
                        # A time to live far beyond the hold: a lease counted here has not lapsed.
                        async with semaphore.acquire(ttl=60) as lease:
                            holding += 1
                            most = max(most, holding)
                            tokens.append(lease.token)
                            try:
                                await asyncio.sleep(0.02)
                            finally:
                                holding -= 1
                    except Exception as e:  # noqa: BLE001 - checked below
                        failures.append(repr(e))
                        await asyncio.sleep(0.05)

            workers = [asyncio.create_task(worker()) for _ in range(8)]
            try:
                await cluster.until(lambda: len(tokens) >= 40, "leases are granted")
                victim = await owner(cluster, caller, tc.semaphore.actor, "printers")
                victim.kill()
                await settled(cluster, [n for n in nodes if n is not victim], lambda: len(tokens), "granting")
            finally:
                stop.set()
                await asyncio.gather(*workers)
            assert most <= capacity, f"{most} leases were held at once"
            # An acquire or release that meets the failover asks again under its lease id rather than fail.
            assert failures == []
            # Every grant has a token of its own: the new owner went on from the last written grant.
            assert len(set(tokens)) == len(tokens), sorted(t for t in set(tokens) if tokens.count(t) > 1)


async def test_a_queue_loses_and_repeats_no_confirmed_item_across_a_killed_owner(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with client(nodes) as caller:
            confirmed: set[int] = set()
            tried: set[int] = set()
            received: list[int] = []
            lost_takes = 0  # takes without an answer: each may have taken one item nobody got
            numbers = itertools.count()
            stop = asyncio.Event()

            async def producer() -> None:
                jobs = Queue(caller, "jobs", int)
                while not stop.is_set():
                    item = next(numbers)
                    tried.add(item)
                    try:
                        await jobs.put(item)
                    except Exception:  # noqa: BLE001 - maybe written
                        await asyncio.sleep(0.05)
                    else:
                        confirmed.add(item)

            async def consumer() -> None:
                nonlocal lost_takes
                jobs = Queue(caller, "jobs", int)
                while not stop.is_set():
                    try:
                        items = await jobs.take(1)
                    except Exception:  # noqa: BLE001 - maybe taken, never received
                        lost_takes += 1
                        await asyncio.sleep(0.05)
                        continue
                    received.extend(items)
                    if not items:
                        await asyncio.sleep(0.01)

            tasks = [asyncio.create_task(producer()) for _ in range(6)]
            tasks += [asyncio.create_task(consumer()) for _ in range(3)]
            try:
                # Past the first segment's seal, so that items are read across segments.
                await cluster.until(lambda: len(confirmed) >= 1500, "items are put")
                _, tail = await Queue(caller, "jobs", int)._advance()
                victim = await owner(cluster, caller, tc.queue_segment.actor, f"jobs/{tail}")
                victim.kill()
                await settled(cluster, [n for n in nodes if n is not victim], lambda: len(received), "taking")
            finally:
                stop.set()
                await asyncio.gather(*tasks)
            drain = Queue(caller, "jobs", int)

            async def emptied() -> None:
                nonlocal lost_takes
                while True:
                    try:
                        items = await drain.take(1)
                    except Exception as e:  # noqa: BLE001 - counted as above, and tried again
                        lost_takes += 1
                        raise AssertionError(f"a take failed: {e!r}") from e
                    if not items:
                        break
                    received.extend(items)
                left = await answered(cluster, drain.size, "the queue counts its items")
                assert left == 0, f"{left} items are left behind an empty head"

            await cluster.eventually(emptied, "the queue is emptied")
            assert len(received) == len(set(received)), sorted(i for i in set(received) if received.count(i) > 1)
            assert set(received) <= tried
            missing = confirmed - set(received)
            assert len(missing) <= lost_takes, (sorted(missing)[:20], len(missing), lost_takes)

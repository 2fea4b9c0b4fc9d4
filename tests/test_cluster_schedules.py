"""Schedules in a cluster of node processes on 127.0.0.1: a schedule goes off only while its key is active;
a key let go with a repeating schedule stays inactive, and when a message brings it back, what came due
meanwhile goes off once."""

from __future__ import annotations

import asyncio
import time

from tavox import Client

import cluster_types as ct
from processes import Processes


async def test_a_released_keys_schedule_goes_off_once_when_it_is_active_again(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with Client(seeds=[n.address for n in nodes]) as client:
            ref = client.ref(ct.ticker, "t")
            await ref.ask(ct.Every(0.5))

            async def ticking() -> None:
                assert len(await ref.ask(ct.Peek())) >= 2

            await cluster.eventually(ticking, "the schedule goes off")
            owner_address = (await client.placement(ct.ticker, "t")).owner.address
            owner = next(n for n in nodes if n.address == owner_address)
            assert await owner.call("release", actor="ticker", key="t") is True
            released = time.time()
            # Ten intervals: nothing brings the key back by itself.
            await asyncio.sleep(5.0)
            assert ["cluster_types:ticker", "t"] not in await owner.call("activations")
            back = time.time()
            # A message brings it back, and the schedule is armed at once: what came due goes off now; the
            # next message stops it before its next time comes, half a second on.
            await ref.ask(ct.Peek())
            await ref.ask(ct.Halt())
            times = await ref.ask(ct.Peek())
            assert not [t for t in times if released < t < back], times
            # The time that came due while it was inactive went off once, not once for each interval.
            assert 1 <= len([t for t in times if t >= back]) <= 2, times

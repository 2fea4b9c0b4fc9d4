"""Nothing is left behind: after many asks, failures, time-outs and idle-outs the node holds no entry."""

import asyncio
from datetime import timedelta

import pytest

from tavox import ActorFailed, ActorSystem, Backoff
from actors_fixture import Add, Boom, Get, Slow, counter


def armed_timers(loop):
    return sum(not handle.cancelled() for handle in loop._scheduled)


async def test_ten_thousand_asks_idle_outs_and_failures_leave_nothing():
    loop = asyncio.get_running_loop()
    backoff = Backoff(first=timedelta(0), limit=timedelta(0))
    async with ActorSystem(idle_after=timedelta(milliseconds=50), ask_timeout=timedelta(milliseconds=200),
                           backoff=backoff) as system:
        keys = [system.ref(counter, f"k{i}") for i in range(100)]
        # The slow asks go to keys of their own: an add queued behind a sleep would
        # race the sleep against the time limit, which a busy machine decides.
        sleepers = [system.ref(counter, f"slow{i}") for i in range(100)]
        late = 0

        async def caller(n):
            nonlocal late
            for i in range(100):
                ref = keys[(n + i) % 100]
                if i % 25 == 0:
                    with pytest.raises((ActorFailed, TimeoutError)):
                        await ref.ask(Boom("x"))
                elif i % 40 == 1:
                    with pytest.raises(TimeoutError):
                        await sleepers[(n + i) % 100].ask(Slow(0.5))
                else:
                    try:
                        await ref.ask(Add(1))
                    except TimeoutError:
                        # A starved loop can let an add outlive its limit; it may
                        # still have been applied, so the total below allows it.
                        late += 1

        await asyncio.gather(*(caller(n) for n in range(100)))
        # Every key idles out; what they ran is gone with them, and the deadlines
        # of the asks answered before their time-out come up and go.
        empty = {"replies": 0, "cancels": 0, "activations": 0, "runs": 0, "tasks": 0, "deadlines": 0, "idles": 0,
                 "storing": 0}
        for _ in range(300):
            if not system.activations() and system._held() == empty and armed_timers(loop) == 0:
                break
            await asyncio.sleep(0.02)
        assert system.activations() == ()
        assert system._held() == empty
        assert armed_timers(loop) == 0
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        added = 100 * 100 - 100 * 4 - 100 * 3
        assert added - late <= sum([await k.ask(Get()) for k in keys]) <= added

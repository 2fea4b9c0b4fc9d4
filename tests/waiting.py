"""Waiting in a test for what it waits for, on the running loop, within a generous limit (a loaded machine
makes a test slower, never red)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable


async def until(condition: Callable[[], bool], limit: float = 60) -> None:
    """Returns once `condition()` holds; fails after `limit` seconds without it."""
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not condition():
        assert loop.time() < end, "the condition did not come true"
        await asyncio.sleep(0.01)

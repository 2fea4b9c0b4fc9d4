"""What the README's guide says holds, where no other test shows it: its first actor runs as it says; tells
from one sender to one key arrive in the order sent, on one node and across two; a tell handed to the loop
from another thread arrives."""

from __future__ import annotations

import asyncio
import re
import subprocess
import sys
import threading
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from tavox import ActorSystem, Cluster, Context, Ref, actor, nobody

README = Path(__file__).resolve().parent.parent / "README.md"


def test_the_first_actor_of_the_readme_prints_what_it_says(tmp_path):
    text = README.read_text()
    code = re.search(r"## A first actor.*?```python\n(.*?)```", text, re.S)
    assert code is not None
    (tmp_path / "bank.py").write_text(code.group(1))
    done = subprocess.run([sys.executable, "bank.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "100\nInsufficient(balance=100)\n", "")


@dataclass(frozen=True)
class Seen:
    reply_to: Ref[tuple[int, ...]] = nobody()


@actor(initial=())
async def log(ctx: Context[tuple[int, ...], int | Seen]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Seen():
                msg.reply_to.tell(ctx.state.value)
            case int(n):
                await ctx.state.update(lambda seen: (*seen, n))


async def test_tells_from_one_node_to_one_key_arrive_in_order():
    async with ActorSystem() as system:
        ref = system.ref(log, "k")
        for n in range(300):
            ref.tell(n)
        assert await ref.ask(Seen()) == tuple(range(300))


async def test_tells_to_a_key_of_another_node_arrive_in_order():
    fast = dict(bind="127.0.0.1:0", heartbeat=timedelta(milliseconds=100))
    async with ActorSystem(cluster=Cluster(**fast)) as first:
        async with ActorSystem(cluster=Cluster(seeds=[first.node.address or ""], **fast)) as second:
            while len(first.members) < 2 or len(second.members) < 2:
                await asyncio.sleep(0.01)
            # A key the second node owns, told from the first.
            key = next(k for k, p in [(f"k{i}", await first.placement(log, f"k{i}")) for i in range(50)]
                       if p.owner == second.node)
            ref = first.ref(log, key)
            for n in range(300):
                ref.tell(n)
            assert await ref.ask(Seen()) == tuple(range(300))


async def test_a_tell_handed_to_the_loop_from_another_thread_arrives():
    async with ActorSystem() as system:
        ref = system.ref(log, "k")
        loop = asyncio.get_running_loop()
        thread = threading.Thread(target=lambda: loop.call_soon_threadsafe(ref.tell, 7))
        thread.start()
        await asyncio.to_thread(thread.join)
        seen: tuple[int, ...] = ()
        while not seen:
            seen = await ref.ask(Seen())
        assert seen == (7,)


async def test_an_ask_handed_to_the_loop_from_another_thread_answers():
    async with ActorSystem() as system:
        ref = system.ref(log, "k")
        loop = asyncio.get_running_loop()

        def ask() -> tuple[int, ...]:
            async def asking() -> tuple[int, ...]:
                return await ref.ask(Seen())
            return asyncio.run_coroutine_threadsafe(asking(), loop).result(timeout=60)

        assert await asyncio.to_thread(ask) == ()

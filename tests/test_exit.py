"""A process with a cluster ends as any Python program does: returning from its main it exits with
status 0, whether its systems left the cluster or were still in it."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent

# A node that leaves, and one still in the cluster when the program ends, with a client that asked it.
PROGRAM = """
import asyncio
from tavox import ActorSystem, Client, Cluster
import cluster_types as ct

async def main():
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as left:
        left._learn(ct.register)
        await left.ref(ct.register, "a").ask(ct.Put(1))
    stays = ActorSystem(cluster=Cluster(bind="127.0.0.1:0"))
    stays._learn(ct.register)
    await stays.__aenter__()
    client = Client(seeds=[stays.node.address])
    await client.__aenter__()
    for i in range(20):
        where = await client.ref(ct.register, f"k{i}").ask(ct.Put(i))
        assert where.value == i
    print("asked", flush=True)

asyncio.run(main())
"""


def test_a_process_with_a_cluster_exits_with_status_0():
    done = subprocess.run([sys.executable, "-c", PROGRAM], cwd=HERE, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "asked\n"), done.stderr

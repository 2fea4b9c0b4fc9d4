"""Asks between node processes on 127.0.0.1 that lose the node handling them: killed, cut off while it
lives, or gone from the cluster. Each ask ends at once, and says that its message may or may not have
been processed; a message known not to have been delivered still says it was not processed."""

from __future__ import annotations

import asyncio
import contextlib
from datetime import timedelta

import pytest

from tavox import Client, Unavailable

import cluster_types as ct
from processes import LIMIT, Processes

LOST = "the node handling the message was lost, so it may or may not have been processed"
LONG = timedelta(hours=1)


async def key_on(cluster: Processes, client: Client, actor, address: str, prefix: str) -> str:
    """A key of `actor` that the client and every live node place on `address`."""

    async def check() -> str:
        for i in range(200):
            key = f"{prefix}{i}"
            placement = await client.placement(actor, key)
            if placement.owner is None or placement.owner.address != address:
                continue
            for node in cluster.live():
                seen = await node.call("placement", actor="sleeper", key=key)
                assert seen["owner"] and seen["owner"]["address"] == address, f"{node} places {key} elsewhere"
            return key
        raise AssertionError(f"no key of {actor.name} is placed on {address}")

    return await cluster.eventually(check, f"a key placed on {address}")


async def napping(cluster: Processes, client: Client, node, key: str, **nap) -> asyncio.Future:
    """An ask the body of `key` on `node` holds, once that body has it."""
    asked = asyncio.ensure_future(client.ref(ct.sleeper, key).ask(ct.Nap(3600, **nap)))

    async def active() -> None:
        assert ["cluster_types:sleeper", key] in await node.call("activations")

    # The activation is made by the intake of the message: the node has it.
    await cluster.eventually(active, f"{key} active on {node}")
    return asked


async def test_an_ask_at_a_killed_node_may_or_may_not_have_been_processed(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with Client(seeds=[n.address for n in nodes], ask_timeout=LONG) as client:
            victim = nodes[2]
            key = await key_on(cluster, client, ct.sleeper, victim.address, "killed")
            asked = await napping(cluster, client, victim, key)
            victim.kill()
            with pytest.raises(Unavailable, match=f"^{ct.sleeper.name}/{key}: {LOST}$"):
                await asyncio.wait_for(asked, LIMIT)


class Proxy:
    """A TCP relay on 127.0.0.1 to `target`, whose connections the test can cut."""

    def __init__(self, target: str) -> None:
        self.host, port = target.rsplit(":", 1)
        self.port = int(port)
        self.writers: list[asyncio.StreamWriter] = []
        self.server: asyncio.Server | None = None

    async def start(self) -> str:
        self.server = await asyncio.start_server(self._relay, "127.0.0.1", 0)
        return f"127.0.0.1:{self.server.sockets[0].getsockname()[1]}"

    async def _relay(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        up_reader, up_writer = await asyncio.open_connection(self.host, self.port)
        self.writers += [writer, up_writer]

        async def pipe(src: asyncio.StreamReader, dst: asyncio.StreamWriter) -> None:
            with contextlib.suppress(ConnectionError):
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    def cut(self) -> None:
        """Ends every relayed connection and takes no more."""
        assert self.server is not None
        self.server.close()
        for w in self.writers:
            w.transport.abort()


async def test_an_ask_whose_connection_ends_while_its_node_lives_ends_at_once(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        far = nodes[2]
        proxy = Proxy(far.address)
        relayed = await proxy.start()
        seeds = [n.address for n in nodes[:2]]
        mapped = lambda address: relayed if address == far.address else address  # noqa: E731
        async with Client(seeds=seeds, ask_timeout=LONG, address_map=mapped) as client:
            key = await key_on(cluster, client, ct.sleeper, far.address, "cut")
            asked = await napping(cluster, client, far, key)
            proxy.cut()
            with pytest.raises(Unavailable, match=f"^{ct.sleeper.name}/{key}: {LOST}$"):
                await asyncio.wait_for(asked, LIMIT)
            assert far.alive

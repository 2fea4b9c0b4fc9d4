"""The links between node processes on 127.0.0.1, through a TCP proxy this process controls, so that a
test can cut them and heal them: one way or both ways, between two nodes, around one node, or between
two groups.

Every node slot has a fixed address. For each ordered pair of slots (a, b) the proxy listens on a port
of its own, and node a dials node b there: the cluster's `address_map` setting of node a maps b's
address to that port (`via`). A connection through it carries both directions between the two nodes;
each direction is forwarded or held by the pair's gate for that direction: a -> b for the bytes node a
sends, b -> a for those it receives. A held direction stops reading, so its bytes wait in the sockets
and arrive when the link heals, as TCP delivers what a partition held up; nothing is lost or
reordered. The proxy runs on an event loop of its own, on a thread of its own: the test's loop may be
busy, the links are not slowed by it.

    links = Links(["127.0.0.1:7001", "127.0.0.1:7002", ...])
    links.start()
    config = {"bind": links.addresses[0], "via": links.via(0)}   # settings of node 0
    links.cut(0, 1)                # 0 -> 1 held
    links.cut(0, 1, both=True)     # and 1 -> 0
    links.split({0, 1}, {2, 3, 4}) # every link across, both ways
    links.heal()                   # everything flows again
    links.stop()
"""

from __future__ import annotations

import asyncio
import random
import socket
import threading
from collections.abc import Iterable

CHUNK = 1 << 16


def free_addresses(count: int) -> list[str]:
    """Addresses of 127.0.0.1 with ports nothing listens on now, all different, below the range the
    system draws the local ports of outgoing connections from: a node restarted on its address must find
    it free, and any connection made on the machine meanwhile (by this test or another) could take a
    port of that range."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    ports: list[int] = []
    rng = random.Random()
    while len(ports) < count:
        port = rng.randrange(10000, max(low, 10000 + 4 * count))
        if port in ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return [f"127.0.0.1:{port}" for port in ports]


class Links:
    def __init__(self, addresses: list[str]) -> None:
        self.addresses = list(addresses)
        self.ports: dict[tuple[int, int], int] = {}
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="links", daemon=True)
        self._open: dict[tuple[int, int], asyncio.Event] = {}
        self._servers: list[asyncio.Server] = []
        self._streams: set[asyncio.StreamWriter] = set()
        self.connections = 0  # accepted so far, for the log

    # ---- control, from any thread

    def start(self) -> None:
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._listen(), self._loop).result()

    def stop(self) -> None:
        if not self._thread.is_alive():
            return
        asyncio.run_coroutine_threadsafe(self._close(), self._loop).result()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()

    def via(self, a: int) -> dict[str, str]:
        """The address map of node a: every other node's address to the proxy port of (a, b)."""
        return {self.addresses[b]: f"127.0.0.1:{self.ports[(a, b)]}" for b in range(len(self.addresses)) if b != a}

    def cut(self, a: int, b: int, both: bool = False) -> None:
        """Holds what node a sends to node b (and what b sends to a, with `both`)."""
        self._set([(a, b)] + ([(b, a)] if both else []), False)

    def isolate(self, a: int, both: bool = True) -> None:
        """Holds every link of node a: what it sends, and with `both` what it would receive."""
        others = [b for b in range(len(self.addresses)) if b != a]
        self._set([(a, b) for b in others] + ([(b, a) for b in others] if both else []), False)

    def split(self, one: Iterable[int], other: Iterable[int], both: bool = True) -> None:
        """Holds what the nodes of `one` send to those of `other` (and back, with `both`)."""
        one, other = list(one), list(other)
        pairs = [(a, b) for a in one for b in other]
        self._set(pairs + ([(b, a) for a, b in pairs] if both else []), False)

    def heal(self) -> None:
        self._set(list(self._open), True)

    def held(self) -> list[tuple[int, int]]:
        """The directions held now."""
        return sorted(pair for pair, gate in self._open.items() if not gate.is_set())

    def _set(self, pairs: list[tuple[int, int]], open_: bool) -> None:
        async def apply() -> None:
            for pair in pairs:
                (self._open[pair].set if open_ else self._open[pair].clear)()

        asyncio.run_coroutine_threadsafe(apply(), self._loop).result()

    # ---- the proxy, on its own loop

    async def _listen(self) -> None:
        n = len(self.addresses)
        for a in range(n):
            for b in range(n):
                if a == b:
                    continue
                self._open[(a, b)] = asyncio.Event()
                self._open[(a, b)].set()
        for a in range(n):
            for b in range(n):
                if a == b:
                    continue
                server = await asyncio.start_server(
                    lambda r, w, a=a, b=b: self._carry(a, b, r, w), "127.0.0.1", 0)
                self._servers.append(server)
                self.ports[(a, b)] = server.sockets[0].getsockname()[1]

    async def _close(self) -> None:
        for server in self._servers:
            server.close()
        for w in list(self._streams):
            w.transport.abort()
        for server in self._servers:
            await server.wait_closed()

    async def _carry(self, a: int, b: int, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        """Node a dialled node b through the proxy: connects to b, then carries each direction under its
        gate until either side ends."""
        self.connections += 1
        self._streams.add(writer)
        host, port = self.addresses[b].rsplit(":", 1)
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            self._streams.discard(writer)
            writer.transport.abort()
            return
        self._streams.add(up_writer)
        try:
            await asyncio.gather(self._pump(reader, up_writer, self._open[(a, b)], writer),
                                 self._pump(up_reader, writer, self._open[(b, a)], up_writer))
        finally:
            for w in (writer, up_writer):
                self._streams.discard(w)
                w.transport.abort()

    @staticmethod
    async def _pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, gate: asyncio.Event,
                    back: asyncio.StreamWriter) -> None:
        """One direction: an end of its stream is passed on as one (the other direction goes on); a
        broken side breaks both, as the peer's kernel would answer with a reset."""
        try:
            while True:
                await gate.wait()
                data = await reader.read(CHUNK)
                # Read before a cut: held until the heal, like the rest.
                await gate.wait()
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            writer.transport.abort()
            back.transport.abort()

"""The chaos script's links: bytes through the proxy arrive whole and in order, a cut holds one direction
(or both) without losing or reordering anything, and a heal delivers what was held. Real sockets on
127.0.0.1; "nothing arrived" is looked at after a pause, which under load can only let a fault through,
never fail a correct proxy."""

from __future__ import annotations

import asyncio

from links import Links, free_addresses

PAUSE = 0.3


class Echo:
    """A server at an address that keeps what it received and sends it back."""

    def __init__(self) -> None:
        self.received = bytearray()
        self.server: asyncio.Server | None = None

    async def start(self, address: str) -> None:
        host, port = address.rsplit(":", 1)
        self.server = await asyncio.start_server(self._serve, host, int(port))

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        while data := await reader.read(1 << 16):
            self.received += data
            writer.write(data)
            await writer.drain()
        writer.close()

    async def until(self, size: int) -> None:
        while len(self.received) < size:
            await asyncio.sleep(0.01)


async def test_cuts_hold_each_direction_and_heals_deliver_in_order():
    addresses = free_addresses(3)
    links = Links(addresses)
    links.start()
    echo = Echo()
    await echo.start(addresses[1])
    try:
        # Node 0 dials node 1 through its map.
        host, port = links.via(0)[addresses[1]].rsplit(":", 1)
        reader, writer = await asyncio.open_connection(host, int(port))
        writer.write(b"ping")
        assert await reader.readexactly(4) == b"ping"

        links.cut(0, 1)
        assert links.held() == [(0, 1)]
        writer.write(b"held" * 1000)
        await asyncio.sleep(PAUSE)
        assert bytes(echo.received) == b"ping"
        links.heal()
        assert await reader.readexactly(4000) == b"held" * 1000

        # What node 1 sends back is held, what node 0 sends is not.
        links.cut(1, 0)
        writer.write(b"back")
        await echo.until(4008)
        assert bytes(echo.received).endswith(b"back")
        read = asyncio.ensure_future(reader.readexactly(4))
        await asyncio.sleep(PAUSE)
        assert not read.done()
        links.heal()
        assert await read == b"back"

        # Both ways, and a stream of many writes across a cut and a heal keeps its order.
        links.cut(0, 1, both=True)
        assert links.held() == [(0, 1), (1, 0)]
        sent = b"".join(i.to_bytes(4, "big") for i in range(20_000))
        for i in range(0, len(sent), 1000):
            writer.write(sent[i:i + 1000])
        await asyncio.sleep(PAUSE)
        assert len(echo.received) == 4008
        links.heal()
        assert await reader.readexactly(len(sent)) == sent

        # The end of a stream passes through, after what came before it.
        writer.write(b"last")
        writer.write_eof()
        assert await reader.read() == b"last"
        writer.close()
    finally:
        echo.server.close()
        links.stop()


def test_groups_and_nodes_are_cut_from_each_other():
    links = Links(free_addresses(5))
    links.start()
    try:
        assert set(links.via(2)) == {links.addresses[b] for b in (0, 1, 3, 4)}
        links.split({0, 1}, {2, 3, 4})
        assert links.held() == sorted([(a, b) for a in (0, 1) for b in (2, 3, 4)] +
                                      [(b, a) for a in (0, 1) for b in (2, 3, 4)])
        links.heal()
        links.split({0}, {1}, both=False)
        assert links.held() == [(0, 1)]
        links.heal()
        links.isolate(3, both=False)
        assert links.held() == [(3, 0), (3, 1), (3, 2), (3, 4)]
        links.isolate(3)
        assert links.held() == sorted([(3, b) for b in (0, 1, 2, 4)] + [(b, 3) for b in (0, 1, 2, 4)])
        links.heal()
        assert links.held() == []
    finally:
        links.stop()

"""What a peer sends (the address in its hello, its reasons, the keys and type names of its messages) reaches
the logger "tavox" through the core's one quoting: an ordinary name reads as it is, anything else is quoted,
and no control character can end a line, forge the next one or drive the terminal that shows it."""

from __future__ import annotations

import asyncio
import logging
import re
import secrets
import uuid

import msgpack
import pytest

import tavox
from tavox import ActorSystem, Client, Cluster, LoggingObserver, NodeId

from waiting import until

# A line end, a forged line, a terminal escape (clear the screen), a title change ended by BEL, a C1 CSI
# and a Unicode line separator.
HOSTILE = "x\n[fake] tavox: member 10.0.0.9:7000 is dead\r\x1b[2J\x1b]0;owned\x07\u009b31m\u2028end"


def clean(line: str) -> bool:
    """Whether a logged line holds nothing that ends a line or drives a terminal."""
    return not re.search("[\x00-\x1f\x7f\u0080-\u009f\u2028\u2029]", line)


MEMBER = NodeId(HOSTILE + ":7000", uuid.UUID(int=1))
EVENTS = [
    tavox.MemberChanged(MEMBER, "alive", None),
    tavox.ConnectionLost(MEMBER),
    tavox.ActivationStarted("shop:cart", HOSTILE),
    tavox.ActivationEnded(HOSTILE, "k"),
    tavox.ActivationFailed("shop:cart", HOSTILE, ValueError(HOSTILE)),
    tavox.WriteFailed("shop:cart", HOSTILE, "write", "fenced", f"shop:cart/{HOSTILE} moved to another owner"),
    tavox.HandoffStarted(HOSTILE, "in"),
    tavox.HandoffEnded(HOSTILE, "out"),
    tavox.HandoffEnded("shop:cart", "out", ("k", HOSTILE)),
    tavox.MessageDropped(HOSTILE, HOSTILE, f"this node does not have the type {HOSTILE}"),
]


@pytest.mark.parametrize("event", EVENTS, ids=[f"{type(e).__name__}-{i}" for i, e in enumerate(EVENTS)])
def test_no_event_line_can_be_forged_by_what_a_peer_named(caplog, event):
    caplog.set_level(logging.DEBUG, logger="tavox")
    LoggingObserver()(event)
    (record,) = caplog.records
    line = record.getMessage()
    assert clean(line), line
    assert "\\n[fake] tavox: member 10.0.0.9:7000 is dead\\r\\x1b[2J\\x1b]0;owned\\x07\\u009b31m\\u2028end" in line


@pytest.mark.parametrize("text, token, escaped", [
    ("127.0.0.1:7000", "127.0.0.1:7000", "127.0.0.1:7000"),
    ("shop:cart/k", "shop:cart/k", "shop:cart/k"),
    ("two words", '"two words"', "two words"),
    ("", '""', ""),
    ("a\nb", '"a\\nb"', "a\\nb"),
    ('say "so"', '"say \\"so\\""', 'say "so"'),
    ("caf\u00e9", '"caf\u00e9"', "caf\u00e9"),
    ("lone \ud800", '"lone \\xed\\xa0\\x80"', "lone \\xed\\xa0\\x80"),
])
def test_a_name_reads_as_it_is_only_when_it_is_one_plain_word(text, token, escaped):
    assert tavox._tavox._token(text) == token
    assert tavox._tavox._escaped(text) == escaped


def hello(address: str | None, cluster: str = "tavox") -> bytes:
    """A hello on stream 1, as a node says it, from `address` and a new incarnation, with the default
    limits."""
    body = msgpack.packb([cluster, address, secrets.token_bytes(16), [], 256 * 1024, 4 * 1024 * 1024, 256 * 1024],
                         use_bin_type=True)
    return frame(envelope("hello", body))


def reject(reason: str) -> bytes:
    return frame(envelope("hello-reject", msgpack.packb([reason], use_bin_type=True)))


def envelope(name: str, payload: bytes) -> bytes:
    return (1 + len(name) + len(payload)).to_bytes(4, "big") + bytes([len(name)]) + name.encode() + payload


def frame(payload: bytes, stream: int = 1) -> bytes:
    return bytes([2, 0]) + (0).to_bytes(2, "big") + stream.to_bytes(4, "big") + len(payload).to_bytes(4, "big") + payload


async def heard(reader: asyncio.StreamReader) -> tuple[str, object]:
    """The first envelope of the first data frame: its name and its message."""
    head = await reader.readexactly(12)
    while head[1] != 0:  # a window update, ping, pong or close carries no payload
        head = await reader.readexactly(12)
    payload = await reader.readexactly(int.from_bytes(head[8:12], "big"))
    size = payload[4]
    return payload[5:5 + size].decode(), msgpack.unpackb(payload[5 + size:], raw=False)


def said(caplog, start: str) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "tavox" and r.getMessage().startswith(start)]


async def test_a_hello_address_cannot_forge_a_log_line(caplog):
    caplog.set_level(logging.DEBUG, logger="tavox")
    address = HOSTILE + ":7000"
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as node:
        host, port = node.node.address.rsplit(":", 1)
        reader, writer = await asyncio.open_connection(host, int(port))
        writer.write(hello(address))
        assert (await heard(reader))[0] == "hello-ack"
        writer.close()
        # The node lost a connection to a node that named itself so; the line says so on one line.
        await until(lambda: said(caplog, "lost the connection to "))
        (line,) = said(caplog, "lost the connection to ")
        assert clean(line), line
        assert line.startswith('lost the connection to "x\\n[fake] tavox: member 10.0.0.9:7000 is dead\\r\\x1b[2J')
        # And the node still serves.
        assert node.members


async def test_a_refusal_and_a_seed_address_cannot_forge_a_log_line(caplog):
    caplog.set_level(logging.DEBUG, logger="tavox")

    async def refuse(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            await heard(reader)
            writer.write(reject(HOSTILE))
            await writer.drain()
        finally:
            writer.close()

    server = await asyncio.start_server(refuse, "127.0.0.1", 0)
    seed = f"127.0.0.1:{server.sockets[0].getsockname()[1]}"
    try:
        for seeds in ([seed], [HOSTILE + ":7000"]):
            entering = asyncio.ensure_future(Client(seeds=seeds).__aenter__())
            try:
                await until(lambda: said(caplog, "could not connect to "))
            finally:
                entering.cancel()
                await asyncio.gather(entering, return_exceptions=True)
            line = said(caplog, "could not connect to ")[0]
            caplog.clear()
            assert clean(line), line
            if seeds == [seed]:
                assert line.startswith(f"could not connect to {seed}: it refused the connection: \"x\\n[fake] ")
            else:
                assert line.startswith('could not connect to "x\\n[fake] tavox: member 10.0.0.9:7000 is dead')
    finally:
        server.close()
        await server.wait_closed()

"""The default observer: the level and the line of each event, what a cluster's ordinary comings and
goings write (nothing at WARNING), and that what a caller awaits is not also written."""

from __future__ import annotations

import asyncio
import logging
import uuid
from dataclasses import dataclass
from datetime import timedelta

import pytest

import tavox
from tavox import (ActorSystem, Client, Cluster, Context, LoggingObserver, NodeId, Ref, Unavailable, UnknownActor,
                   actor, nobody)

import cluster_types as ct
from processes import Processes
from waiting import until

MEMBER = NodeId("127.0.0.1:7401", uuid.UUID(int=1))
CLIENT = NodeId(None, uuid.UUID(int=2))
A = "shop:cart"

LEVELS = [
    (tavox.MemberChanged(MEMBER, "alive", None), logging.INFO,
     "member 127.0.0.1:7401 (00000000-0000-0000-0000-000000000001) is alive"),
    (tavox.MemberChanged(MEMBER, "suspect", "alive"), logging.INFO,
     "member 127.0.0.1:7401 (00000000-0000-0000-0000-000000000001) is suspect (was alive)"),
    (tavox.MemberChanged(MEMBER, "dead", "suspect"), logging.INFO,
     "member 127.0.0.1:7401 (00000000-0000-0000-0000-000000000001) is dead (was suspect)"),
    (tavox.ActivationStarted(A, "k"), logging.DEBUG, "shop:cart/k started"),
    (tavox.ActivationEnded(A, "k"), logging.DEBUG, "shop:cart/k ended"),
    (tavox.ActivationFailed(A, "k", ValueError("no")), logging.WARNING,
     "shop:cart/k raised ValueError: no; its body starts again after its backoff"),
    # What waited for the key is told why: an ask in its answer, a tell in the report of its drop.
    (tavox.WriteFailed(A, "k", "activate", "unavailable", "shop:cart/k: too few replicas answered"),
     logging.DEBUG, "taking shop:cart/k failed (unavailable): shop:cart/k: too few replicas answered"),
    (tavox.WriteFailed(A, "k", "write", "fenced", "shop:cart/k moved to another owner"), logging.WARNING,
     "a write of shop:cart/k failed (fenced): shop:cart/k moved to another owner"),
    (tavox.HandoffStarted(A, "in"), logging.INFO, "keys of shop:cart began to move in"),
    (tavox.HandoffEnded(A, "out"), logging.INFO, "keys of shop:cart finished moving out"),
    (tavox.HandoffEnded(A, "out", ("k", "j")), logging.WARNING,
     "a leave gave up handing over 2 keys of shop:cart: k, j"),
    (tavox.ConnectionLost(MEMBER), logging.WARNING,
     "lost the connection to 127.0.0.1:7401 (00000000-0000-0000-0000-000000000001)"),
    (tavox.ConnectionLost(CLIENT), logging.DEBUG, "client 00000000-0000-0000-0000-000000000002 went away"),
    (tavox.MessageDropped(A, "k", "the node is shutting down"), logging.WARNING,
     "a message to shop:cart/k was dropped: the node is shutting down"),
]


@pytest.mark.parametrize("event,level,line", LEVELS, ids=[f"{type(e).__name__}-{i}" for i, (e, _, _) in
                                                          enumerate(LEVELS)])
def test_each_event_has_its_level_and_line(caplog, event, level, line):
    caplog.set_level(logging.DEBUG, logger="tavox")
    LoggingObserver()(event)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(level, line)]


def test_a_failed_body_is_logged_with_its_traceback(caplog):
    try:
        raise ValueError("no")
    except ValueError as e:
        error = e
    LoggingObserver()(tavox.ActivationFailed(A, "k", error))
    (record,) = caplog.records
    assert record.exc_info and record.exc_info[1] is error


def test_a_member_that_left_is_no_failure_when_its_connection_ends(caplog):
    caplog.set_level(logging.DEBUG, logger="tavox")
    observer = LoggingObserver()
    for status, previous in (("alive", None), ("leaving", "alive"), ("left", "leaving")):
        observer(tavox.MemberChanged(MEMBER, status, previous))
    observer(tavox.ConnectionLost(MEMBER))
    assert caplog.records[-1].levelno == logging.DEBUG
    # The same address back under a new incarnation is another node: its loss is a failure.
    again = NodeId(MEMBER.address, uuid.UUID(int=3))
    observer(tavox.MemberChanged(again, "alive", None))
    observer(tavox.ConnectionLost(again))
    assert caplog.records[-1].levelno == logging.WARNING


def test_the_observer_wants_what_its_logger_writes(caplog):
    observer = LoggingObserver()
    caplog.set_level(logging.WARNING, logger="tavox")
    # Member changes are read at WARNING too: they tell a departed member's lost connection from a failure.
    wanted = {cls for cls in (tavox.MemberChanged, tavox.ActivationStarted, tavox.ActivationEnded,
                              tavox.ActivationFailed, tavox.WriteFailed, tavox.HandoffStarted, tavox.HandoffEnded,
                              tavox.ConnectionLost, tavox.MessageDropped) if observer.wants(cls)}
    assert wanted == {tavox.MemberChanged, tavox.ActivationFailed, tavox.WriteFailed, tavox.HandoffEnded,
                      tavox.ConnectionLost, tavox.MessageDropped}
    caplog.set_level(logging.ERROR, logger="tavox")
    assert not any(observer.wants(cls) for cls in wanted)



def fast(seeds: list[str]) -> Cluster:
    return Cluster(bind="127.0.0.1:0", seeds=seeds, heartbeat=timedelta(milliseconds=100))


async def test_a_clients_exit_and_a_members_leave_write_no_warning(caplog):
    caplog.set_level(logging.DEBUG, logger="tavox")

    def lines(level: int) -> list[str]:
        return [r.getMessage() for r in caplog.records if r.levelno == level]

    async with ActorSystem(cluster=fast([])) as first:
        async with Client(seeds=[first.node.address]) as client:
            gone = client.node.incarnation
        await until(lambda: f"client {gone} went away" in lines(logging.DEBUG))

        second = ActorSystem(cluster=fast([first.node.address]))
        await second.__aenter__()
        address = second.node.address
        await until(lambda: len(first.members) == 2)
        await second.__aexit__(None, None, None)
        await until(lambda: any(line.startswith(f"member {address} ") and line.endswith(" left (was leaving)")
                                for line in lines(logging.INFO)))
        await until(lambda: any(line.startswith(f"lost the connection to {address} ")
                                for line in lines(logging.DEBUG)))
    assert lines(logging.WARNING) == []


@dataclass(frozen=True)
class Book:
    seat: str
    reply_to: Ref[bool] = nobody()


@actor(initial=0)
async def elsewhere(ctx: Context[int, Book]) -> None:
    """A type of this test alone: the node processes do not have it."""
    async for msg in ctx.inbox:
        msg.reply_to.tell(True)


async def test_what_a_caller_awaits_is_not_also_logged(tmp_path, caplog):
    # Asks of a client, each awaited: answered, refused by nodes that do not have the type, refused by
    # nodes without the store their durable type needs, and asked while every node is down. Each caller
    # learns what became of its ask; neither the client nor a node writes a line about any of them.
    caplog.set_level(logging.DEBUG, logger="tavox")
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(2)
        async with Client(seeds=[n.address for n in nodes]) as client:
            for i in range(5):
                assert (await client.ref(ct.register, f"r{i}").ask(ct.Put(i))).value == i
                with pytest.raises(UnknownActor, match=f"^the owner of {elsewhere.name}/e{i} does not have the type$"):
                    await client.ref(elsewhere, f"e{i}").ask(Book("1A"))
                with pytest.raises(Unavailable, match=f"^{ct.account.name}/a{i} did not process the message: the "
                                                      "store could not be read: .*pass store= to its ActorSystem$"):
                    await client.ref(ct.account, f"a{i}").ask(ct.Read())
            for node in nodes:
                node.kill()
            await until(lambda: not any(m.status == "alive" for m in client.members))
            down = await asyncio.gather(*(client.ref(ct.register, f"d{i}").ask(ct.Read()) for i in range(3)),
                                        return_exceptions=True)
            for i, failed in enumerate(down):
                assert isinstance(failed, Unavailable), failed
                assert str(failed).startswith(f"{ct.register.name}/d{i} did not process the message: "), failed
        written = [f"{r.levelname} {r.getMessage()}" for r in caplog.records if r.levelno >= logging.WARNING]
        for node in nodes:
            written += [f"{node}: {line}" for line in node.logs]
    asked = [f"/{prefix}{i}" for prefix in "rea" for i in range(5)] + [f"/d{i}" for i in range(3)]
    assert [line for line in written if any(key in line for key in asked) or "does not have the type" in line] == []
    # What is written at all: the client's lost connections to the nodes killed under it.
    assert all(line.startswith("WARNING lost the connection to ") for line in written), written

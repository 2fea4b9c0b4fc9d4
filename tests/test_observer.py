"""The default observer: the level and the line of each event, and what a cluster's ordinary comings and
goings write (nothing at WARNING)."""

from __future__ import annotations

import logging
import uuid
from datetime import timedelta

import pytest

import tavox
from tavox import ActorSystem, Client, Cluster, LoggingObserver, NodeId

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
    (tavox.WriteFailed(A, "k", "activate", "unavailable", "shop:cart/k: too few replicas answered"),
     logging.WARNING, "taking shop:cart/k failed (unavailable): shop:cart/k: too few replicas answered"),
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

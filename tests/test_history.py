"""The chaos script's checker, shown to fail on the faults it must catch: a lost confirmed write, a stale
read, a read of a value never written, a read that goes back in time; and to pass what a correct
register may do with writes whose answers were lost."""

from history import History, Op, check, linearizable

import math


def ops(*items):
    return [Op(*item) for item in items]


def test_sequential_and_overlapping_histories_pass():
    assert linearizable(ops(("write", "k", 1, 0, 1), ("read", "k", 1, 2, 3), ("write", "k", 2, 4, 5), ("read", "k", 2, 6, 7)))
    # Overlapping with the write, a read may see either value.
    assert linearizable(ops(("write", "k", 1, 0, 10), ("read", "k", 0, 1, 2), ("read", "k", 1, 3, 4)))
    # A write whose answer was lost may have happened, late, or never.
    assert linearizable(ops(("write", "k", 1, 0, math.inf), ("read", "k", 0, 5, 6), ("read", "k", 1, 7, 8)))
    assert linearizable(ops(("write", "k", 1, 0, math.inf), ("read", "k", 0, 5, 6)))


def test_stale_and_invented_reads_fail():
    assert not linearizable(ops(("write", "k", 1, 0, 1), ("read", "k", 0, 2, 3)))
    assert not linearizable(ops(("read", "k", 9, 0, 1)))
    # Once a read saw the new value, a later read cannot see the old one.
    assert not linearizable(ops(("write", "k", 1, 0, 10), ("read", "k", 1, 1, 2), ("read", "k", 0, 3, 4)))


def test_a_lost_confirmed_write_is_counted():
    h = History()
    h.write("a", 1, 0, 1)
    h.write("a", 2, 2, 3)
    h.write("b", 3, 0, 1)
    h.write("c", 4, 0, None)
    finals = {"a": Op("read", "a", 1, 10, 11), "b": Op("read", "b", 3, 10, 11), "c": Op("read", "c", 0, 10, 11)}
    verdict = check(h, finals)
    assert (verdict.ops, verdict.lost, verdict.non_linearizable, verdict.keys) == (7, 1, 1, ("a",))
    assert verdict.line() == "ops: 7, lost: 1, non-linearizable: 1"
    finals["a"] = Op("read", "a", 2, 10, 11)
    assert check(h, finals).line() == "ops: 7, lost: 0, non-linearizable: 0"

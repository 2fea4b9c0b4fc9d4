"""The chaos script's checker, shown to fail on the faults it must catch: a lost confirmed write, a stale
read, a read of a value never written, a read that goes back in time; and to pass what a correct
register may do with writes whose answers were lost. The search cuts a register's history into stretches
and takes reads without branching: it is held against a search over every order on small histories, and
run on long ones with a fault planted far in."""

import itertools
import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from history import INITIAL, History, Op, _Newer, check, first_violation, linearizable, stale_reads

INF = math.inf


def ops(*items):
    return [Op(kind, "k", value, call, ret) for kind, value, call, ret in items]


# (why, operations as (kind, value, call, ret), linearizable)
CASES = [
    ("sequential", [("write", 1, 0, 1), ("read", 1, 2, 3), ("write", 2, 4, 5), ("read", 2, 6, 7)], True),
    ("a read overlapping a write may see the old value",
     [("write", 1, 0, 10), ("read", 0, 1, 2), ("read", 1, 3, 4)], True),
    ("a lost write may happen late", [("write", 1, 0, INF), ("read", 0, 5, 6), ("read", 1, 7, 8)], True),
    ("a lost write may never happen", [("write", 1, 0, INF), ("read", 0, 5, 6)], True),
    ("a lost write may come after a later confirmed one",
     [("write", 1, 0, INF), ("write", 2, 2, 3), ("read", 1, 4, 5)], True),
    ("an earlier read may wait for a concurrent write that a later read saw",
     [("write", 2, 0, 10), ("read", 0, 1, 9), ("read", 2, 2, 3)], True),
    ("two concurrent writes, either may be last", [("write", 1, 0, 2), ("write", 2, 1, 3), ("read", 1, 5, 6)], True),
    ("two concurrent writes, either may be last (other)",
     [("write", 1, 0, 2), ("write", 2, 1, 3), ("read", 2, 5, 6)], True),
    ("touching ends are concurrent", [("write", 1, 0, 2), ("read", 0, 2, 3)], True),
    ("stale read", [("write", 1, 0, 1), ("read", 0, 2, 3)], False),
    ("a value never written", [("read", 9, 0, 1)], False),
    ("back in time after a read saw the new value",
     [("write", 1, 0, 10), ("read", 1, 1, 2), ("read", 0, 3, 4)], False),
    ("a lost write seen, then gone again",
     [("write", 1, 0, INF), ("read", 0, 5, 6), ("read", 1, 7, 8), ("read", 0, 9, 10)], False),
    ("a lost write read before it was called", [("read", 1, 0, 1), ("write", 1, 2, INF)], False),
    ("a lost write that came late cannot come again after the next write",
     [("write", 1, 0, INF), ("write", 2, 2, 3), ("read", 1, 4, 5), ("read", 2, 6, 7), ("read", 1, 8, 9)], False),
    # The last value of a stretch is carried to the next one: two values are possible, but not both in turn.
    ("concurrent writes then reads of both in turn",
     [("write", 1, 0, 2), ("write", 2, 1, 3), ("read", 1, 5, 6), ("read", 2, 7, 8)], False),
    ("a stale read in a later stretch",
     [("write", 1, 0, 1), ("read", 1, 2, 3), ("write", 2, 4, 5), ("read", 2, 6, 7), ("read", 1, 8, 9)], False),
    ("a read that two overlapping writes cannot explain",
     [("write", 1, 0, 1), ("write", 2, 2, 10), ("write", 3, 3, 4), ("read", 1, 5, 6)], False),
]


@pytest.mark.parametrize("items, expected", [(c[1], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_hand_made_histories(items, expected):
    assert linearizable(ops(*items)) is expected
    # The order the history was recorded in does not matter.
    assert linearizable(list(reversed(ops(*items)))) is expected


def brute_force(history: list[Op]) -> bool:
    """Every order of every choice of the writes without an answer, built one operation at a time: the
    definition itself, without the search's shortcuts."""

    def order(rest: list[Op], value: int) -> bool:
        for i, op in enumerate(rest):
            others = rest[:i] + rest[i + 1:]
            if any(other.ret < op.call for other in others):
                continue  # something left had ended before this was called
            if op.kind == "read" and op.value != value:
                continue
            if order(others, op.value):
                return True
        return not rest

    sure = [op for op in history if op.ret != INF]
    unsure = [op for op in history if op.ret == INF]
    return any(order(sure + list(chosen), INITIAL)
               for size in range(len(unsure) + 1) for chosen in itertools.combinations(unsure, size))


@st.composite
def small_histories(draw):
    count = draw(st.integers(1, 6))
    history, written = [], 0
    for _ in range(count):
        call = draw(st.integers(0, 12))
        ret = call + draw(st.integers(0, 6))
        if draw(st.booleans()):
            written += 1
            history.append(Op("write", "k", written, call, INF if draw(st.integers(0, 3)) == 0 else ret))
        else:
            history.append(Op("read", "k", draw(st.integers(0, 3)), call, ret))
    return history


@settings(max_examples=1500, deadline=None)
@given(small_histories())
def test_the_search_agrees_with_every_order_on_small_histories(history):
    assert linearizable(history) is brute_force(history)


def register_history(rng: random.Random, count: int, clients: int, start: float = 0.0) -> list[Op]:
    """What clients of a correct register see: each operation takes effect at a moment between its call
    and its answer; some answers of writes are lost (and some of those writes never happen)."""
    effects = []
    free = [start] * clients
    values = itertools.count(1000 * int(start) + 1)
    for _ in range(count):
        c = rng.randrange(clients)
        call = free[c] + rng.expovariate(1.0)
        ret = call + rng.expovariate(0.5)
        free[c] = ret
        at = rng.uniform(call, ret)
        if rng.random() < 0.5:
            lost_answer = rng.random() < 0.05
            happens = not lost_answer or rng.random() < 0.5
            effects.append((at if happens else INF, "write", next(values), call, INF if lost_answer else ret))
        else:
            effects.append((at, "read", None, call, ret))
    effects.sort(key=lambda e: e[0])
    history, value = [], INITIAL
    for at, kind, written, call, ret in effects:
        if kind == "write":
            if at != INF:
                value = written
            history.append(Op("write", "k", written, call, ret))
        else:
            history.append(Op("read", "k", value, call, ret))
    return history


def test_long_histories_pass_and_a_planted_stale_read_is_found_where_it_is():
    rng = random.Random(15)
    before = register_history(rng, 20_000, clients=4)
    t = max(op.call for op in before) + 1000
    # Two writes in turn, then a read of the first: stale, whatever else runs beside them.
    planted = [Op("write", "k", -1, t, t + 1), Op("write", "k", -2, t + 2, t + 3), Op("read", "k", -1, t + 4, t + 5)]
    after = register_history(rng, 20_000, clients=4, start=t + 6)
    assert linearizable(before + after)
    where = first_violation(before + planted + after)
    assert where is not None and planted[-1] in where


def test_a_lost_confirmed_write_is_counted():
    h = History()
    h.write("a", 1, 0, 1)
    h.write("a", 2, 2, 3)
    h.write("b", 3, 0, 1)
    h.write("c", 4, 0, None)
    finals = {"a": Op("read", "a", 1, 10, 11), "b": Op("read", "b", 3, 10, 11), "c": Op("read", "c", 0, 10, 11)}
    verdict = check(h, finals)
    assert (verdict.ops, verdict.lost, verdict.non_linearizable, verdict.keys) == (7, 1, 1, ("a",))
    assert verdict.line() == "ops: 7, lost: 1, non-linearizable: 1, stale reads: 0"
    finals["a"] = Op("read", "a", 2, 10, 11)
    assert check(h, finals).line() == "ops: 7, lost: 0, non-linearizable: 0, stale reads: 0"


# (why, operations as (kind, value, call, ret, run, step), non-linearizable registers, stale reads): a
# stale read makes its register non-linearizable, and is counted too.
STALE = [
    ("an overtaken activation answers from its memory",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "b", 0), ("read", 1, 4, 5, "a", 1)], 1, 1),
    ("it goes on doing so, and the new owner's reads are current",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "b", 0), ("read", 1, 4, 5, "a", 1),
      ("read", 2, 4, 5, "b", 1), ("read", 1, 6, 7, "a", 2)], 1, 2),
    ("the newer write was unanswered, and a read of another run saw it",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, math.inf, "", -1), ("read", 2, 3, 4, "b", 0),
      ("read", 1, 5, 6, "a", 1)], 1, 1),
    ("the initial value, from an activation that never wrote",
     [("read", 0, 0, 1, "a", 0), ("write", 1, 2, 3, "b", 0), ("read", 0, 4, 5, "a", 1)], 1, 1),
    ("an overtaken activation that then confirms a write was not only reading",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "b", 0), ("read", 1, 4, 5, "a", 1),
      ("write", 3, 6, 7, "a", 2)], 1, 0),
    ("a read that is not what its run held before",
     [("write", 1, 0, 1, "c", 0), ("write", 2, 2, 3, "b", 0), ("read", 2, 3.5, 3.6, "a", 0),
      ("read", 1, 4, 5, "a", 1)], 1, 0),
    ("the newer write was the reading run's own",
     [("write", 1, 0, 1, "b", 0), ("write", 2, 2, 3, "a", 0), ("read", 1, 4, 5, "a", 5)], 1, 0),
    ("the newer write was seen by the reading run only",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, math.inf, "", -1), ("read", 2, 3, 4, "a", 1),
      ("read", 1, 5, 6, "a", 7)], 1, 0),
    ("the newer write overlapped the read's value's write",
     [("write", 1, 0, 3, "a", 0), ("write", 2, 2, 3.5, "b", 0), ("read", 2, 3.6, 3.7, "b", 1),
      ("read", 1, 4, 5, "a", 1)], 1, 0),
    ("a value nobody wrote", [("write", 1, 0, 1, "a", 0), ("read", 9, 2, 3, "a", 1)], 1, 0),
    ("a read that names no run", [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "b", 0),
                                  ("read", 1, 4, 5, "", -1)], 1, 0),
    ("a stale read beside a new owner going back in time: only the first is stale",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "b", 0), ("read", 1, 4, 5, "a", 1),
      ("read", 2, 4, 5, "b", 1), ("read", 1, 6, 7, "b", 2)], 1, 1),
    ("a fresh activation that reads what a confirmed write replaced lost that write",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "a", 1), ("read", 1, 4, 5, "b", 0)], 1, 0),
    ("an activation whose first answer came after the newer write did not hold its memory before it",
     [("write", 1, 0, 1, "a", 0), ("write", 2, 2, 3, "a", 1), ("read", 1, 4, 5, "b", 0),
      ("read", 1, 6, 7, "b", 1)], 1, 0),
    ("a read overlapping the newer write is no stale read", [("write", 1, 0, 1, "a", 0),
                                                             ("write", 2, 2, 10, "b", 0),
                                                             ("read", 1, 4, 5, "a", 1)], 0, 0),
]


@pytest.mark.parametrize("items, bad, stale", [(c[1], c[2], c[3]) for c in STALE], ids=[c[0] for c in STALE])
def test_reads_from_an_overtaken_activations_memory_are_violations_and_counted(items, bad, stale):
    h = History()
    for kind, value, call, ret, run, step in items:
        if kind == "write":
            h.write("k", value, call, None if ret == INF else ret, "n", run, step)
        else:
            h.read("k", value, call, ret, "n", run, step)
    verdict = check(h, {})
    assert (verdict.non_linearizable, verdict.stale) == (bad, stale)
    assert len(stale_reads(h.ops)) >= stale


def test_a_final_read_is_never_stale_and_a_lost_write_stays_lost():
    h = History()
    h.write("k", 1, 0, 1, "n", "a", 0)
    h.write("k", 2, 2, 3, "n", "b", 0)
    h.read("k", 1, 4, 5, "n", "a", 1)
    # The final read still sees the overtaken activation's value: the newer write is lost.
    verdict = check(h, {"k": Op("read", "k", 1, 10, 11, "n", "a", 2)})
    assert (verdict.lost, verdict.non_linearizable) == (1, 1)
    assert verdict.line().endswith("stale reads: 1")
    verdict = check(h, {"k": Op("read", "k", 2, 10, 11, "n", "b", 1)})
    assert (verdict.lost, verdict.non_linearizable, verdict.stale) == (0, 1, 1)


def test_the_newer_write_lookup_agrees_with_a_scan_of_every_write():
    # What a stale read's first condition asks, answered from the sparse table of answered writes and the
    # list of unanswered ones a read saw, held against a scan of every write, on random registers of a
    # few runs (so that a reader's own run often holds the latest write).
    rng = random.Random(7)
    for _ in range(300):
        runs = ["", "a", "b", "c"][: rng.randint(1, 4)]
        writes, reads = [], []
        for value in range(1, rng.randint(1, 40)):
            call = rng.uniform(0, 100)
            ret = INF if rng.random() < 0.3 else call + rng.expovariate(0.2)
            writes.append(Op("write", "k", value, call, ret, run=rng.choice(runs)))
            for _ in range(rng.randint(0, 2)):
                at = rng.uniform(call, 120)
                reads.append(Op("read", "k", value, at, at + rng.expovariate(0.5), run=rng.choice(runs)))
        first_seen, seen_by = {}, {}
        for r in reads:
            first_seen[r.value] = min(first_seen.get(r.value, INF), r.ret)
            seen_by.setdefault(r.value, []).append(r)

        def end(w):
            return w.ret if w.ret != INF else first_seen.get(w.value, INF)

        def scan(after, before, called, run, value):
            return any(w.value != value and after < end(w) < before and w.call > called and
                       (w.run != run if w.ret != INF else
                        any(r.run and r.run != run and r.ret < before for r in seen_by.get(w.value, [])))
                       for w in writes)

        newer = _Newer(writes, end, {v: seen_by.get(v, []) for v in range(len(writes) + 1)})
        for _ in range(50):
            after, before = sorted((rng.uniform(-10, 130), rng.uniform(-10, 130)))
            # A read of `value`: the newer write is one called after the write of that value ended.
            value = rng.randint(0, len(writes))
            called = -INF if value == INITIAL else end(writes[value - 1])
            query = (after, before, called, rng.choice(runs[1:] or ["a"]), value)
            assert newer.exists(*query) is scan(*query), query

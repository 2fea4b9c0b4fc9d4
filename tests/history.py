"""The history of reads and writes of registers, as clients saw them, and its check: no confirmed write
lost, every read linearizable.

Each register starts at 0 and every write writes a value no other write writes. An operation has the
time it was called and the time its answer came; a write whose answer never came (a failure or a
time-out) may have happened or not, at any time after its call, and has no end. A read without an
answer says nothing and is not kept. An answer may say which activation gave it and how many messages
it had taken before (`run`, `step`): a body that restarts keeps the activation's memory, and so its run.

A read answered from an activation's memory after a newer write was confirmed elsewhere (an overtaken
owner: its node paused, or cut off) is a violation like any other that no order explains; such reads
are also counted (`stale_reads`), the figure the chaos script prints.
"""

from __future__ import annotations

import bisect
import math
from collections import defaultdict
from dataclasses import dataclass, field, replace

INITIAL = 0


@dataclass(frozen=True)
class Op:
    kind: str  # "write" or "read"
    key: str
    value: int  # written, or read
    call: float
    ret: float = math.inf  # inf: the answer never came
    node: str = ""  # the node that answered, when known
    run: str = ""  # the activation that answered, when known
    step: int = -1  # the messages it had taken before this one


@dataclass
class History:
    ops: list[Op] = field(default_factory=list)

    def write(self, key: str, value: int, call: float, ret: float | None, node: str = "", run: str = "",
              step: int = -1) -> None:
        self.ops.append(Op("write", key, value, call, math.inf if ret is None else ret, node, run, step))

    def read(self, key: str, value: int, call: float, ret: float, node: str = "", run: str = "",
             step: int = -1) -> None:
        self.ops.append(Op("read", key, value, call, ret, node, run, step))

    def by_key(self) -> dict[str, list[Op]]:
        keys: dict[str, list[Op]] = defaultdict(list)
        for op in self.ops:
            keys[op.key].append(op)
        return keys


def _bounded(ops: list[Op]) -> list[Op]:
    """The operations of one register with every write given an end, sorted by call.

    A write whose answer never came and whose value no read saw may as well never have happened (left out
    of an order, nothing in it changes), so it is dropped. One whose value a read saw took effect before
    that read ended: it ends, at the latest, when the first such read ended. Both keep the set of orders
    that explain the history as it is, and give every kept operation an end, so the history falls apart
    at the moments when nothing was running."""
    first_seen: dict[int, float] = {}
    for op in ops:
        if op.kind == "read" and op.ret < first_seen.get(op.value, math.inf):
            first_seen[op.value] = op.ret
    kept = []
    for op in ops:
        if op.kind == "write" and op.ret == math.inf:
            if op.value not in first_seen:
                continue
            op = replace(op, ret=first_seen[op.value])
        kept.append(op)
    kept.sort(key=lambda o: o.call)
    return kept


def _segments(ops: list[Op]) -> list[list[Op]]:
    """`ops` (sorted by call) cut wherever every operation before the cut ended before the next was called:
    any order of the whole keeps the segments in turn, so each is searched alone."""
    segments: list[list[Op]] = []
    current: list[Op] = []
    end = -math.inf
    for op in ops:
        if current and end < op.call:
            segments.append(current)
            current = []
        current.append(op)
        end = max(end, op.ret)
    if current:
        segments.append(current)
    return segments


def _ends(segment: list[Op], starts: set[int]) -> set[int]:
    """The values the register can hold after every operation of `segment` (sorted by call), one order
    at a time, starting from any of `starts`: empty when no order explains the segment.

    A search over the configurations (operations done, value), each seen once. An operation may come next
    when it was called before every operation not yet done ended. A read that may come next and reads the
    value held is taken at once, without branching: it changes nothing, and taking it earlier only lets
    more operations come next."""
    n = len(segment)
    calls = [op.call for op in segment]
    rets = [op.ret for op in segment]
    writes = [op.kind == "write" for op in segment]
    values = [op.value for op in segment]
    everything = (1 << n) - 1
    ends: set[int] = set()
    seen: set[tuple[int, int]] = set()
    stack = [(0, value) for value in starts]
    while stack:
        done, value = stack.pop()
        # The reads a configuration takes at once are folded into it before it is remembered.
        while True:
            if done == everything:
                break
            horizon = math.inf
            taken = False
            # From the first operation not done, in call order: the scan ends at the first one called
            # after the horizon, since every later one was called, and so ends, later still.
            low = (~done & (done + 1)).bit_length() - 1
            for i in range(low, n):
                if done >> i & 1:
                    continue
                if calls[i] > horizon:
                    break
                if not writes[i] and values[i] == value:
                    done |= 1 << i
                    taken = True
                    break
                if rets[i] < horizon:
                    horizon = rets[i]
            if not taken:
                break
        if (done, value) in seen:
            continue
        seen.add((done, value))
        if done == everything:
            ends.add(value)
            continue
        horizon = math.inf
        low = (~done & (done + 1)).bit_length() - 1
        candidates = []
        for i in range(low, n):
            if done >> i & 1:
                continue
            if calls[i] > horizon:
                break
            if writes[i]:
                candidates.append(i)
            if rets[i] < horizon:
                horizon = rets[i]
        for i in candidates:
            stack.append((done | 1 << i, values[i]))
    return ends


def first_violation(ops: list[Op]) -> list[Op] | None:
    """The first stretch of the operations of one register that no order explains, or None when one
    order of them all keeps their real-time order and gives every read the latest write before it.
    Writes without an answer may be left out (as if they came after everything else)."""
    values = {INITIAL}
    for segment in _segments(_bounded(ops)):
        values = _ends(segment, values)
        if not values:
            return segment
    return None


def linearizable(ops: list[Op]) -> bool:
    return first_violation(ops) is None


def lost(ops: list[Op], final: Op) -> list[Op]:
    """The confirmed writes of a register that its final read (made when nothing else ran) shows gone:
    those called after the write whose value it read had been answered."""
    if final.value == INITIAL:
        after = -math.inf
    else:
        source = [op for op in ops if op.kind == "write" and op.value == final.value]
        if not source:
            return [op for op in ops if op.kind == "write" and op.ret != math.inf]
        after = source[0].ret
    return [op for op in ops if op.kind == "write" and op.ret != math.inf and op.call > after]


class _Newer:
    """Condition 1 of `stale_reads` for one register, asked of every read without a scan of every write
    (a long chaos run holds thousands of each): is there a write of another run that ended within
    (`after`, `before`) and was called after `called`?

    Answered writes, ordered by end, are kept in a sparse table: for each stretch of 2^j of them, the
    latest-called write and the latest-called of another run (a reader's own run rules out at most one).
    Writes without an answer count from the first read of their value; they are few, and each is checked
    on its own, with the two earliest runs that read it (one of them not the reader's)."""

    def __init__(self, writes: list[Op], end, seen_by: dict[int, list[Op]]) -> None:
        answered = sorted((w for w in writes if w.ret != math.inf), key=lambda w: w.ret)
        self.ends = [w.ret for w in answered]
        level = [((w.call, w.run),) for w in answered]
        self.table = [level]
        width = 1
        while 2 * width <= len(answered):
            level = [self._two(level[i], level[i + width]) for i in range(len(level) - width)]
            self.table.append(level)
            width *= 2
        seen = []
        for w in writes:
            if w.ret == math.inf and end(w) != math.inf:
                first: dict[str, float] = {}
                for r in seen_by[w.value]:
                    if r.run:
                        first[r.run] = min(first.get(r.run, math.inf), r.ret)
                readers = sorted((ret, run) for run, ret in first.items())[:2]
                seen.append((end(w), w.call, w.value, readers))
        seen.sort(key=lambda item: item[0])
        self.seen = seen
        self.seen_ends = [item[0] for item in seen]

    @staticmethod
    def _two(a: tuple, b: tuple) -> tuple:
        """The latest-called of `a` and `b` together, and the latest-called of another run."""
        merged = sorted(a + b, reverse=True)
        best = merged[0]
        for other in merged[1:]:
            if other[1] != best[1]:
                return best, other
        return (best,)

    def exists(self, after: float, before: float, called: float, run: str, value: int) -> bool:
        lo, hi = bisect.bisect_right(self.ends, after), bisect.bisect_left(self.ends, before)
        if lo < hi:
            j = (hi - lo).bit_length() - 1
            both = self._two(self.table[j][lo], self.table[j][hi - (1 << j)])
            for call, by in both:
                if by != run:
                    if call > called:
                        return True
                    break
        lo, hi = bisect.bisect_right(self.seen_ends, after), bisect.bisect_left(self.seen_ends, before)
        for _, call, written, readers in self.seen[lo:hi]:
            # Made elsewhere: a read of another run saw it before `before`.
            if call > called and written != value and any(by != run and ret < before for ret, by in readers):
                return True
        return False


def stale_reads(ops: list[Op]) -> list[Op]:
    """The reads of one register answered from an activation's memory while a newer write was confirmed
    elsewhere. A read R of value v, answered by run r at step k, is one when all of these hold:

    1. A newer write was done elsewhere before R was called: some write W of another value ended before
       R's call (answered, or else seen by a read that ended then) and was called after the write of v
       had ended (or v is the initial value); W was not made by run r (W's own answer names another
       run, or, unanswered, a read of another run saw it). In every order W comes between v and R, so R
       is stale, whatever else happened.
    2. R read the activation's memory as it was: when the history has run r's step k - 1, that
       operation's value is v.
    3. Run r confirmed no write after R: an activation overtaken by another owner cannot write again
       (its next write is fenced), so one that does was not merely reading from memory.
    4. Run r held its memory before W: it answered an earlier operation (a lower step) that ended before
       W ended. A run with no answer before W (a fresh activation) took the key after W was done: if it
       reads an older value, its take lost W, which is a violation.

    A read without a run is never one, nor is a register's final read (made when nothing else ran)."""
    first_seen: dict[int, float] = {}
    seen_by: dict[int, list[Op]] = defaultdict(list)
    for op in ops:
        if op.kind == "read":
            first_seen[op.value] = min(first_seen.get(op.value, math.inf), op.ret)
            seen_by[op.value].append(op)
    writes = [op for op in ops if op.kind == "write"]
    by_value = {op.value: op for op in writes}
    runs: dict[tuple[str, int], Op] = {(op.run, op.step): op for op in ops if op.run}
    # For each run, by step: the earliest end of its answers at lower steps.
    answered: dict[str, list[tuple[int, float]]] = defaultdict(list)
    for op in ops:
        if op.run and op.ret != math.inf:
            answered[op.run].append((op.step, op.ret))
    earliest: dict[str, tuple[list[int], list[float]]] = {}
    for run, items in answered.items():
        items.sort()
        lows, low = [], math.inf
        for _, ret in items:
            low = min(low, ret)
            lows.append(low)
        earliest[run] = ([step for step, _ in items], lows)

    def born(run: str, step: int) -> float:
        """When run `run` is known to have held the key, from its answers before step `step`."""
        steps, lows = earliest.get(run, ([], []))
        i = bisect.bisect_left(steps, step)
        return lows[i - 1] if i else math.inf
    last_write: dict[str, int] = {}
    for op in writes:
        if op.run and op.ret != math.inf:
            last_write[op.run] = max(last_write.get(op.run, -1), op.step)

    def end(w: Op) -> float:
        return w.ret if w.ret != math.inf else first_seen.get(w.value, math.inf)

    newer = _Newer(writes, end, seen_by)
    stale = []
    for r in ops:
        if r.kind != "read" or not r.run:
            continue
        if r.value == INITIAL:
            written = -math.inf
        elif r.value in by_value:
            written = end(by_value[r.value])
        else:
            continue  # a value nobody wrote
        if not newer.exists(born(r.run, r.step), r.call, written, r.run, r.value):
            continue
        before = runs.get((r.run, r.step - 1))
        if before is not None and before.value != r.value:
            continue
        if last_write.get(r.run, -1) > r.step:
            continue
        stale.append(r)
    return stale


@dataclass(frozen=True)
class Verdict:
    ops: int
    lost: int
    non_linearizable: int
    keys: tuple[str, ...]  # the keys at fault
    stale: int = 0  # reads answered from an activation's memory after a newer write elsewhere

    def line(self) -> str:
        return (f"ops: {self.ops}, lost: {self.lost}, non-linearizable: {self.non_linearizable}, "
                f"stale reads: {self.stale}")


def check(history: History, finals: dict[str, Op]) -> Verdict:
    """`finals` holds, for each key, a read made once the cluster had settled and every client stopped.
    A register whose history no order explains is at fault, stale reads and all; the reads that look
    answered from an overtaken activation's memory (`stale_reads`) are counted as well."""
    lost_count = bad = stale_count = 0
    faulty = []
    keys = history.by_key()
    for key, ops in keys.items():
        gone = lost(ops, finals[key]) if key in finals else []
        final = [finals[key]] if key in finals else []
        ok = linearizable(ops + final)
        stale_count += len(stale_reads(ops))
        lost_count += len(gone)
        bad += 0 if ok else 1
        if gone or not ok:
            faulty.append(key)
    return Verdict(len(history.ops) + len(finals), lost_count, bad, tuple(faulty), stale_count)

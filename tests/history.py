"""The history of reads and writes of registers, as clients saw them, and its check: no confirmed write
lost, every read linearizable.

Each register starts at 0 and every write writes a value no other write writes. An operation has the
time it was called and the time its answer came; a write whose answer never came (a failure or a
time-out) may have happened or not, at any time after its call, and has no end. A read without an
answer says nothing and is not kept.
"""

from __future__ import annotations

import math
from collections import defaultdict
from dataclasses import dataclass, field

INITIAL = 0


@dataclass(frozen=True)
class Op:
    kind: str  # "write" or "read"
    key: str
    value: int  # written, or read
    call: float
    ret: float = math.inf  # inf: the answer never came
    node: str = ""  # the node that answered, when known


@dataclass
class History:
    ops: list[Op] = field(default_factory=list)

    def write(self, key: str, value: int, call: float, ret: float | None, node: str = "") -> None:
        self.ops.append(Op("write", key, value, call, math.inf if ret is None else ret, node))

    def read(self, key: str, value: int, call: float, ret: float, node: str = "") -> None:
        self.ops.append(Op("read", key, value, call, ret, node))

    def by_key(self) -> dict[str, list[Op]]:
        keys: dict[str, list[Op]] = defaultdict(list)
        for op in self.ops:
            keys[op.key].append(op)
        return keys


def linearizable(ops: list[Op]) -> bool:
    """Whether the operations of one register can be put in one order that keeps their real-time order and
    in which every read gets the latest write. Writes without an answer may be left out (as if they came
    after everything else). A depth-first search over the operations that may come next, remembering
    every (done set, value) it has seen."""
    # A write whose answer never came and whose value no read saw may as well never have happened: left
    # out, it cannot make the search branch.
    read = {op.value for op in ops if op.kind == "read"}
    ops = sorted((op for op in ops if op.ret != math.inf or op.value in read), key=lambda o: o.call)
    must = 0
    for i, op in enumerate(ops):
        if op.ret != math.inf:
            must |= 1 << i
    seen: set[tuple[int, int]] = set()
    stack = [(0, INITIAL)]
    while stack:
        done, value = stack.pop()
        if done & must == must:
            return True
        if (done, value) in seen:
            continue
        seen.add((done, value))
        # Any operation not done may come next when it was called before every pending one answered.
        horizon = min((op.ret for i, op in enumerate(ops) if not done >> i & 1), default=math.inf)
        for i, op in enumerate(ops):
            if done >> i & 1 or op.call > horizon:
                continue
            if op.kind == "write":
                stack.append((done | 1 << i, op.value))
            elif op.value == value:
                stack.append((done | 1 << i, value))
    return False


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


@dataclass(frozen=True)
class Verdict:
    ops: int
    lost: int
    non_linearizable: int
    keys: tuple[str, ...]  # the keys at fault

    def line(self) -> str:
        return f"ops: {self.ops}, lost: {self.lost}, non-linearizable: {self.non_linearizable}"


def check(history: History, finals: dict[str, Op]) -> Verdict:
    """`finals` holds, for each key, a read made once the cluster had settled and every client stopped."""
    lost_count = bad = 0
    faulty = []
    keys = history.by_key()
    for key, ops in keys.items():
        gone = lost(ops, finals[key]) if key in finals else []
        ok = linearizable(ops + ([finals[key]] if key in finals else []))
        lost_count += len(gone)
        bad += 0 if ok else 1
        if gone or not ok:
            faulty.append(key)
    return Verdict(len(history.ops) + len(finals), lost_count, bad, tuple(faulty))

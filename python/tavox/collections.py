"""Durable collections: counters, registers, entries, barriers, semaphores, tables and queues.

Each is a built-in actor type whose body is native: every message is one step whose new state is
written under the type's replicas and write level before its answer goes out, so an answered change is
as durable as a write of any actor. The classes here name the keys, route table keys to their segments,
pick queue segments and send the messages the native bodies read::

    hits = Counter(system, "hits")
    await hits.add(5)

    async with Semaphore(system, "printers", capacity=2).acquire():
        ...

    jobs = Queue(system, "jobs", Job)
    await jobs.put(Job(...))
    async for job in jobs:
        ...

Each collection takes ``replicas`` and ``write`` (3 and "majority" by default): the type of another
count or level is ``{kind}_{replicas}_{write}`` of this module, made on first use.

The actor types, one namespace class per kind (``counter.actor``, ``table_segment.actor``, ...), and
the messages in them are what travels between nodes; a type's body is never called.
"""

import asyncio
import hashlib
import math
import os
import re
import time
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass, field
from datetime import timedelta
from types import TracebackType
from typing import Any, Generic, TypeVar

from tavox._tavox import ActorSystem, Client, Context, Ref, Unavailable, actor, nobody

__all__ = [
    "Acquired",
    "Barrier",
    "Counter",
    "Denied",
    "Entry",
    "Lease",
    "NotAcquired",
    "Queue",
    "Register",
    "Semaphore",
    "Status",
    "Table",
    "barrier",
    "counter",
    "entry",
    "queue",
    "queue_segment",
    "register",
    "semaphore",
    "table",
    "table_segment",
]

T = TypeVar("T")
K = TypeVar("K")
V = TypeVar("V")


_NOBODY = nobody()


def _reply() -> Any:
    """The default of every `reply_to`: nobody, until `ask` fills it."""
    return _NOBODY


def _native(context: Any) -> None:
    raise RuntimeError("the body of a durable collection is native and never runs in Python")


# ---------------------------------------------------------------------------------------------------
# The actor types and their messages. Only the text after the last "." of a message class's name
# counts, and the field names; reply classes are read by their bare names, so they live at the top.


@dataclass(frozen=True)
class Acquired:
    """A lease a semaphore granted: its id and its token, which rises with every grant of the key."""

    lease_id: str
    token: int


@dataclass(frozen=True)
class Denied:
    """An acquire the semaphore refused: more permits than it has, or its wait ran out."""

    lease_id: str


@dataclass(frozen=True)
class Status:
    """A semaphore's permits, those not held now, and the acquires waiting in line."""

    capacity: int
    available: int
    waiting: int


# The elements of the lists in a barrier's and a semaphore's state (a class body cannot see the
# classes beside it, so these stand outside).


@dataclass(frozen=True)
class _Party:
    id: bytes
    reply_to: Ref[bool]
    until: float


@dataclass(frozen=True)
class _Remembered:
    id: bytes
    until: float


@dataclass(frozen=True)
class _Held:
    lease_id: str
    token: int
    count: int
    expires: float


@dataclass(frozen=True)
class _Waiter:
    lease_id: str
    reply_to: Ref[Acquired | Denied]
    count: int
    ttl: float
    until: float | None


class counter:
    """A signed 64-bit counter; a sum beyond the range wraps around."""

    @dataclass(frozen=True)
    class Add:
        delta: int = 0
        reply_to: Ref[None] = _reply()

    @dataclass(frozen=True)
    class Get:
        reply_to: Ref[int] = _reply()

    @dataclass(frozen=True)
    class Reset:
        reply_to: Ref[None] = _reply()

    @actor(initial=0)
    def actor(context: Context[int, Add | Get | Reset]) -> None:  # noqa: N805
        _native(context)


class register:
    """One optional byte string."""

    @dataclass(frozen=True)
    class State:
        value: bytes | None = None

    @dataclass(frozen=True)
    class Get:
        reply_to: Ref[bytes | None] = _reply()

    @dataclass(frozen=True)
    class Put:
        value: bytes | None
        reply_to: Ref[None] = _reply()

    @dataclass(frozen=True)
    class GetAndSet:
        value: bytes | None
        reply_to: Ref[bytes | None] = _reply()

    @dataclass(frozen=True)
    class CompareAndSet:
        expected: bytes | None
        value: bytes | None
        reply_to: Ref[bool] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Get | Put | GetAndSet | CompareAndSet]) -> None:  # noqa: N805
        _native(context)


class entry:
    """At most one byte string, with a generation that guards its re-creation after a removal."""

    @dataclass(frozen=True)
    class State:
        generation: int = 0
        value: bytes | None = None

    @dataclass(frozen=True)
    class Contains:
        reply_to: Ref[bool] = _reply()

    @dataclass(frozen=True)
    class Get:
        reply_to: Ref[bytes | None] = _reply()

    @dataclass(frozen=True)
    class Put:
        value: bytes
        listed: int
        reply_to: Ref[int] = _reply()

    @dataclass(frozen=True)
    class Remove:
        reply_to: Ref[tuple[bool, int]] = _reply()

    @dataclass(frozen=True)
    class Retire:
        listed: int
        reply_to: Ref[int] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Contains | Get | Put | Remove | Retire]) -> None:  # noqa: N805
        _native(context)


class barrier:
    """Parties that wait for each other, each until its own deadline."""

    @dataclass(frozen=True)
    class State:
        completed: tuple[_Remembered, ...] = ()
        generation: int = 0
        pending: tuple[_Party, ...] = ()

    @dataclass(frozen=True)
    class Arrive:
        id: bytes
        parties: int
        until: float
        reply_to: Ref[bool] = _reply()

    @dataclass(frozen=True)
    class Waiting:
        reply_to: Ref[int] = _reply()

    @dataclass(frozen=True)
    class Cancel:
        id: bytes
        reply_to: Ref[bool] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Arrive | Waiting | Cancel]) -> None:  # noqa: N805
        _native(context)


class semaphore:
    """Leases on a fixed capacity of permits, granted first in line first."""

    @dataclass(frozen=True)
    class State:
        capacity: int = 0
        held: tuple[_Held, ...] = ()
        next_token: int = 1
        pending: tuple[_Waiter, ...] = ()

    @dataclass(frozen=True)
    class Acquire:
        n: int
        ttl: float
        lease_id: str | None = None
        wait: float | None = None
        reply_to: Ref[Acquired | Denied] = _reply()

    @dataclass(frozen=True)
    class Release:
        lease_id: str
        reply_to: Ref[None] = _reply()

    @dataclass(frozen=True)
    class Renew:
        lease_id: str
        ttl: float
        reply_to: Ref[bool] = _reply()

    @dataclass(frozen=True)
    class Get:
        reply_to: Ref[Status] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Acquire | Release | Renew | Get]) -> None:  # noqa: N805
        _native(context)


# A ref the receiving body only passes on or asks itself: what it is written as is only its target.
_Passed = Ref[None]

# A table segment's answers: nil when the key belongs to another segment.
_Values = tuple[bytes | int, ...]
_Entries = tuple[tuple[bytes, _Values], ...]


class table_segment:
    """The table keys that hash to one segment, each with its values or a listing generation."""

    @dataclass(frozen=True)
    class State:
        entries: _Entries = ()
        id: int = 0
        modulus: int = 1
        version: int = 0

    @dataclass(frozen=True)
    class Get:
        key: bytes
        reply_to: Ref[_Values | None] = _reply()

    @dataclass(frozen=True)
    class Add:
        key: bytes
        value: bytes
        reply_to: Ref[tuple[bool, bool] | None] = _reply()

    @dataclass(frozen=True)
    class Remove:
        key: bytes
        value: bytes | None = None
        reply_to: Ref[int | None] = _reply()

    @dataclass(frozen=True)
    class List:
        key: bytes
        generation: int
        reply_to: Ref[tuple[bool, bool] | None] = _reply()

    @dataclass(frozen=True)
    class Unlist:
        key: bytes
        generation: int
        reply_to: Ref[bool | None] = _reply()

    @dataclass(frozen=True)
    class Size:
        reply_to: Ref[tuple[int, int]] = _reply()

    @dataclass(frozen=True)
    class Scan:
        position: int
        reply_to: Ref[tuple[int, _Entries] | None] = _reply()

    @dataclass(frozen=True)
    class Clear:
        reply_to: Ref[tuple[int, int]] = _reply()

    @dataclass(frozen=True)
    class Split:
        into: _Passed
        modulus: int
        reply_to: Ref[None] = _reply()

    @dataclass(frozen=True)
    class Adopt:
        entries: _Entries
        modulus: int
        id: int
        version: int
        reply_to: Ref[None] = _reply()

    @actor(initial=State())
    def actor(  # noqa: N805
        context: Context[State, Get | Add | Remove | List | Unlist | Size | Scan | Clear | Split | Adopt],
    ) -> None:
        _native(context)


class table:
    """A table's coordinator: how many segments it has."""

    @dataclass(frozen=True)
    class State:
        segments: int = 1

    @dataclass(frozen=True)
    class Segments:
        reply_to: Ref[int] = _reply()

    @dataclass(frozen=True)
    class Grow:
        seen: int
        split: _Passed
        into: _Passed
        reply_to: Ref[int] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Segments | Grow]) -> None:  # noqa: N805
        _native(context)


class queue_segment:
    """A bounded run of a queue's items, how many were taken, and whether it is sealed."""

    @dataclass(frozen=True)
    class State:
        items: tuple[bytes, ...] = ()
        sealed: bool = False
        taken: int = 0

    @dataclass(frozen=True)
    class Offer:
        value: bytes
        at: int
        index: _Passed
        reply_to: Ref[bool] = _reply()

    @dataclass(frozen=True)
    class Take:
        limit: int
        at: int
        index: _Passed
        reply_to: Ref[tuple[tuple[bytes, ...], bool]] = _reply()

    @dataclass(frozen=True)
    class Peek:
        at: int
        index: _Passed
        reply_to: Ref[tuple[tuple[bytes, ...], bool]] = _reply()

    @dataclass(frozen=True)
    class Size:
        reply_to: Ref[int] = _reply()

    @dataclass(frozen=True)
    class Clear:
        reply_to: Ref[None] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Offer | Take | Peek | Size | Clear]) -> None:  # noqa: N805
        _native(context)


class queue:
    """A queue's coordinator: the first segment still read and the one written."""

    @dataclass(frozen=True)
    class State:
        head: int = 0
        tail: int = 0

    @dataclass(frozen=True)
    class Advance:
        head: int = 0
        tail: int = 0
        reply_to: Ref[tuple[int, int]] = _reply()

    @actor(initial=State())
    def actor(context: Context[State, Advance]) -> None:  # noqa: N805
        _native(context)


_KINDS: dict[str, type] = {
    "counter": counter,
    "register": register,
    "entry": entry,
    "barrier": barrier,
    "semaphore": semaphore,
    "table": table,
    "table_segment": table_segment,
    "queue": queue,
    "queue_segment": queue_segment,
}
_CONFIGURED = re.compile(r"(?P<kind>.+)_(?P<replicas>[0-9]+)_(?P<write>one|majority|all)")


def __getattr__(name: str) -> Any:
    # "{kind}_{replicas}_{write}": the collection type of that count and level, made once.
    match = _CONFIGURED.fullmatch(name)
    if match is None or match["kind"] not in _KINDS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    made = _KINDS[match["kind"]].actor.configured(f"{__name__}:{name}", int(match["replicas"]), match["write"])
    globals()[name] = made
    return made


def _typed(kind: type, replicas: int, write: str) -> Any:
    if replicas == 3 and write == "majority":
        return kind.actor
    if write not in ("one", "majority", "all"):
        raise ValueError(f"write is {write!r}, not one of 'one', 'majority', 'all'")
    if isinstance(replicas, bool) or not isinstance(replicas, int) or replicas < 1:
        raise ValueError(f"replicas is {replicas!r}, not a count of one or more")
    return __getattr__(f"{kind.__name__}_{replicas}_{write}")


# ---------------------------------------------------------------------------------------------------
# The API.


# What a collection is made on: a node of the cluster, or a client of it.
_System = ActorSystem | Client


class _Codec(Generic[T]):
    """Values of a type as the bytes a collection stores: canonical, so equal values are equal bytes."""

    def __init__(self, system: _System, kind: Any) -> None:
        self._system = system
        self._raw = kind is bytes
        self._schema = None if self._raw else system._schema(kind)

    def dump(self, value: T) -> bytes:
        if self._raw:
            if not isinstance(value, bytes):
                raise TypeError(f"expected bytes, got {type(value).__name__}")
            return value
        return self._system._encode(self._schema, value)

    def load(self, data: bytes) -> T:
        if self._schema is None:
            return data  # type: ignore[return-value]
        value: T = self._system._decode(self._schema, data)
        return value


def _packed(n: int) -> bytes:
    """A signed 64-bit integer as msgpack writes it, in its smallest form."""
    if 0 <= n < 128 or -32 <= n < 0:
        return (n & 0xFF).to_bytes(1, "big")
    markers = ((0xCC, 1), (0xCD, 2), (0xCE, 4), (0xCF, 8)) if n >= 0 else ((0xD0, 1), (0xD1, 2), (0xD2, 4), (0xD3, 8))
    for marker, size in markers:
        if (n < 1 << 8 * size) if n >= 0 else (n >= -(1 << (8 * size - 1))):
            return bytes([marker]) + n.to_bytes(size, "big", signed=n < 0)
    raise OverflowError(n)


def _boxed(value: bytes) -> bytes:
    """A table's value as it is stored: a msgpack bin holding it, in its smallest form, which never reads as
    the msgpack integer of a listing's generation."""
    n = len(value)
    if n < 1 << 8:
        return bytes((0xC4, n)) + value
    if n < 1 << 16:
        return b"\xc5" + n.to_bytes(2, "big") + value
    return b"\xc6" + n.to_bytes(4, "big") + value


def _unboxed(stored: bytes) -> bytes | None:
    """The value a stored bin holds, or None for anything else."""
    if not stored or stored[0] not in (0xC4, 0xC5, 0xC6):
        return None
    width = 1 << (stored[0] - 0xC4)
    if len(stored) < 1 + width or int.from_bytes(stored[1 : 1 + width], "big") != len(stored) - 1 - width:
        return None
    return stored[1 + width :]


def _generation(data: bytes) -> int | None:
    """The generation a listed key of a table holds: a value that is one signed 64-bit msgpack integer, in its
    smallest form as the segment writes it; None for any other value."""
    if not data or len(data) > 9:
        return None
    first = data[0]
    if len(data) == 1:
        n = first - 0x100 if first >= 0xE0 else first
    elif 0xCC <= first <= 0xD3:
        n = int.from_bytes(data[1:], "big", signed=first >= 0xD0)
    else:
        return None
    return n if -(2**63) <= n < 2**63 and _packed(n) == data else None


def _seconds(value: float | timedelta, name: str) -> float:
    seconds = value.total_seconds() if isinstance(value, timedelta) else float(value)
    if seconds != seconds:
        raise ValueError(f"{name} is not a number")
    return seconds


class Counter:
    """A durable counter: a signed 64-bit integer that every `add` changes under the write level.

    `await counter.add(5)` returns once the new value is written; a sum beyond the range wraps around.
    """

    def __init__(self, system: _System, name: str, *, replicas: int = 3, write: str = "majority") -> None:
        self.name = name
        self._ref = system.ref(_typed(counter, replicas, write), name)

    async def add(self, delta: int = 1) -> None:
        """Add `delta` (negative to subtract)."""
        await self._ref.ask(counter.Add(delta))

    async def get(self) -> int:
        """The value now."""
        return await self._ref.ask(counter.Get())

    async def reset(self) -> None:
        """Back to zero."""
        await self._ref.ask(counter.Reset())

    def __repr__(self) -> str:
        return f"Counter({self.name!r})"


class Register(Generic[T]):
    """A durable register: one value of `kind`, or None.

    Values are compared by their canonical bytes, so `compare_and_set` works for any value type.
    """

    def __init__(
        self, system: _System, name: str, kind: type[T] = bytes, *, replicas: int = 3, write: str = "majority"
    ) -> None:
        self.name = name
        self._codec: _Codec[T] = _Codec(system, kind)
        self._ref = system.ref(_typed(register, replicas, write), name)

    def _dump(self, value: T | None) -> bytes | None:
        return None if value is None else self._codec.dump(value)

    def _load(self, data: bytes | None) -> T | None:
        return None if data is None else self._codec.load(data)

    async def get(self) -> T | None:
        """The value held, or None."""
        return self._load(await self._ref.ask(register.Get()))

    async def set(self, value: T | None) -> None:
        """Hold `value` (None empties the register)."""
        await self._ref.ask(register.Put(self._dump(value)))

    async def swap(self, value: T | None) -> T | None:
        """Hold `value` and return what was held before."""
        return self._load(await self._ref.ask(register.GetAndSet(self._dump(value))))

    async def compare_and_set(self, expected: T | None, value: T | None) -> bool:
        """Hold `value` only when the register holds `expected` (None: when it is empty)."""
        return await self._ref.ask(register.CompareAndSet(self._dump(expected), self._dump(value)))

    def __repr__(self) -> str:
        return f"Register({self.name!r})"


class Entry(Generic[T]):
    """A durable entry: at most one value, with a generation that guards its re-creation.

    A held value is overwritten freely. Once removed, the entry can be filled again only by a `put` that
    lists the next generation, which `put` and `remove` tell: so a writer that saw the entry removed
    cannot bring back a value another writer has since removed too.
    """

    def __init__(
        self, system: _System, name: str, kind: type[T] = bytes, *, replicas: int = 3, write: str = "majority"
    ) -> None:
        self.name = name
        self._codec: _Codec[T] = _Codec(system, kind)
        self._ref = system.ref(_typed(entry, replicas, write), name)

    async def contains(self) -> bool:
        """Whether a value is held."""
        return await self._ref.ask(entry.Contains())

    async def get(self) -> T | None:
        """The value held, or None."""
        data = await self._ref.ask(entry.Get())
        return None if data is None else self._codec.load(data)

    async def put(self, value: T, listed: int) -> int:
        """Hold `value`: 0 when it is held now, else the generation a put into this empty entry must list."""
        return await self._ref.ask(entry.Put(self._codec.dump(value), listed))

    async def set(self, value: T) -> None:
        """Hold `value`, listing whatever generation the entry asks for."""
        listed = 0
        while (listed := await self.put(value, listed)) != 0:
            pass

    async def remove(self) -> tuple[bool, int]:
        """Empty the entry: whether a value was held, and the generation it was held under."""
        present, generation = await self._ref.ask(entry.Remove())
        return present, generation

    async def retire(self, listed: int) -> int:
        """Raise the generation of an empty entry to `listed`; 0 when a value is held, else the generation."""
        return await self._ref.ask(entry.Retire(listed))

    def __repr__(self) -> str:
        return f"Entry({self.name!r})"


# An ask that failed with one of these may or may not have been stepped: a message that is safe to repeat
# (the same party, the same lease id) is asked again.
_UNANSWERED = (TimeoutError, Unavailable)


async def _before_asking_again(error: BaseException) -> None:
    # A time-out has waited already; a key whose owner is being replaced refuses at once, for a while.
    if not isinstance(error, TimeoutError):
        await asyncio.sleep(0.1)


# Tasks that clean up after an abandoned wait; held so that the loop does not drop them.
_cleanups: set[asyncio.Task[Any]] = set()


def _later(work: Awaitable[Any]) -> None:
    async def run() -> None:
        try:
            await work
        except Exception:  # noqa: BLE001 - best effort: the key's own deadlines settle what this misses
            pass

    task = asyncio.ensure_future(run())
    _cleanups.add(task)
    task.add_done_callback(_cleanups.discard)


class Barrier:
    """A durable barrier: `parties` callers of `wait` meet, or each gives up at its own deadline."""

    def __init__(self, system: _System, name: str, parties: int, *, replicas: int = 3, write: str = "majority") -> None:
        if isinstance(parties, bool) or not isinstance(parties, int) or parties < 1:
            raise ValueError(f"parties is {parties!r}, not a count of one or more")
        self.name = name
        self.parties = parties
        self._ref = system.ref(_typed(barrier, replicas, write), name)

    async def wait(self, timeout: float | timedelta) -> bool:
        """Wait for the round to complete: True when it did, False when `timeout` passed first."""
        seconds = _seconds(timeout, "timeout")
        if math.isinf(seconds):
            # The barrier keeps a deadline for each party: one that never comes is refused.
            raise ValueError(f"timeout is {timeout!r}, which is not a finite number of seconds")
        until = time.time() + seconds
        party = os.urandom(16)
        done = False
        try:
            while True:
                try:
                    result = await self._ref.ask(barrier.Arrive(party, self.parties, until))
                    done = True
                    return result
                except _UNANSWERED as e:
                    # Arriving again keeps the party's place; past the deadline it is answered at once.
                    if time.time() > until + 1.0:
                        raise
                    await _before_asking_again(e)
        finally:
            if not done:
                _later(self._ref.ask(barrier.Cancel(party)))

    async def waiting(self) -> int:
        """How many parties wait in the current round."""
        return await self._ref.ask(barrier.Waiting())

    def __repr__(self) -> str:
        return f"Barrier({self.name!r}, {self.parties})"


class NotAcquired(Exception):
    """A semaphore refused a lease: more permits than its capacity, or the wait ran out."""


class Lease:
    """Permits held on a semaphore until released or lapsed; `token` rises with every grant of the key."""

    def __init__(self, ref: Any, lease_id: str, token: int, ttl: float) -> None:
        self._ref = ref
        self.lease_id = lease_id
        self.token = token
        self.ttl = ttl

    async def renew(self, ttl: float | timedelta | None = None) -> bool:
        """Live another `ttl` seconds from now (the lease's own by default); False when it has lapsed."""
        if ttl is not None:
            self.ttl = _seconds(ttl, "ttl")
        return await self._ref.ask(semaphore.Renew(self.lease_id, self.ttl))

    async def release(self) -> None:
        """Give the permits back; the next in line is granted at once."""
        # A release answers nobody: the status asked after it answers once it is done.
        self._ref.tell(semaphore.Release(self.lease_id))
        await self._ref.ask(semaphore.Get())

    def __repr__(self) -> str:
        return f"Lease({self.lease_id!r}, token={self.token})"


class _Acquiring:
    """`await semaphore.acquire()` gives a Lease; `async with` also renews it and releases it at exit."""

    def __init__(self, ref: Any, n: int, ttl: float, wait: float | None, lease_id: str | None) -> None:
        self._ref = ref
        self._n = n
        self._ttl = ttl
        self._wait = wait
        self._lease_id = lease_id or os.urandom(16).hex()
        self._lease: Lease | None = None
        self._keeper: asyncio.Task[None] | None = None

    async def _acquire(self) -> Lease:
        until = None if self._wait is None else time.time() + self._wait
        granted = False
        try:
            while True:
                wait = None if until is None else until - time.time()
                try:
                    answer = await self._ref.ask(semaphore.Acquire(self._n, self._ttl, self._lease_id, wait))
                except _UNANSWERED as e:
                    # Asking again with the same id keeps the place in line, or answers the grant made meanwhile.
                    if until is not None and time.time() > until + 1.0:
                        raise
                    await _before_asking_again(e)
                    continue
                if isinstance(answer, Denied):
                    granted = True  # nothing is held or waiting under this id
                    raise NotAcquired(f"the semaphore did not grant {self._n} permits")
                granted = True
                return Lease(self._ref, answer.lease_id, answer.token, self._ttl)
        finally:
            if not granted:
                self._ref.tell(semaphore.Release(self._lease_id))

    def __await__(self) -> Any:
        return self._acquire().__await__()

    async def _keep(self, lease: Lease) -> None:
        while True:
            await asyncio.sleep(max(lease.ttl / 3, 0.01))
            try:
                if not await lease.renew():
                    return
            except _UNANSWERED:
                continue  # the lease lives until its time to live: the next renewal may reach it

    async def __aenter__(self) -> Lease:
        self._lease = await self._acquire()
        if self._ttl > 0 and self._ttl != float("inf"):
            self._keeper = asyncio.ensure_future(self._keep(self._lease))
        return self._lease

    async def __aexit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if self._keeper is not None:
            self._keeper.cancel()
        if self._lease is not None:
            try:
                await self._lease.release()
            except asyncio.CancelledError:
                _later(self._lease.release())
                raise
            except _UNANSWERED:
                # The lease lapses at its time to live anyway; another try may free it sooner.
                _later(self._lease.release())


class Semaphore:
    """A durable semaphore: leases on `capacity` permits, granted first in line first.

    The capacity is fixed when the key is first created; a semaphore created with another capacity
    before keeps its own. A lease lapses unless renewed within its `ttl`; `async with
    semaphore.acquire():` renews it while the block runs and releases it at the end.
    """

    def __init__(
        self, system: _System, name: str, capacity: int, *, replicas: int = 3, write: str = "majority"
    ) -> None:
        if isinstance(capacity, bool) or not isinstance(capacity, int) or capacity < 1:
            raise ValueError(f"capacity is {capacity!r}, not a count of one or more")
        self.name = name
        self._ref = system.ref(_typed(semaphore, replicas, write), name, initial=semaphore.State(capacity))

    def acquire(
        self,
        n: int = 1,
        *,
        ttl: float | timedelta = 30.0,
        wait: float | timedelta | None = None,
        lease_id: str | None = None,
    ) -> _Acquiring:
        """Ask for `n` permits, for `ttl` seconds once granted, waiting at most `wait` (None: as long as it
        takes). Raises `NotAcquired` when the semaphore refuses. Asking again with the `lease_id` of a held
        lease gives that lease back, so an ask that times out or meets the key's owner being replaced is
        asked again under the same id, keeping its place in line."""
        return _Acquiring(
            self._ref, n, _seconds(ttl, "ttl"), None if wait is None else _seconds(wait, "wait"), lease_id
        )

    async def status(self) -> Status:
        """Capacity, permits available now, and acquires waiting."""
        return await self._ref.ask(semaphore.Get())

    def __repr__(self) -> str:
        return f"Semaphore({self.name!r})"


def _hash(key: bytes) -> int:
    # The first 4 bytes of the key's 8-byte BLAKE2b digest, as the segments hash it.
    return int.from_bytes(hashlib.blake2b(key, digest_size=8).digest()[:4], "big")


def _segment_of(h: int, count: int) -> int:
    # Linear hashing: h mod 2^(w+1) when that segment exists yet, else h mod 2^w.
    w = count.bit_length() - 1
    i = h % (2 << w)
    return i if i < count else h % (1 << w)


# How often an operation follows a table that grew under it before it gives up.
_REROUTES = 16


class Table(Generic[K, V]):
    """A durable multimap from keys to sets of values, spread over segments that split one at a time.

    No key of the cluster grows without bound: a segment that holds too many keys makes the table grow by
    one segment, and reads and writes go on while it does.
    """

    def __init__(
        self,
        system: _System,
        name: str,
        key: type[K] = bytes,
        value: type[V] = bytes,
        *,
        replicas: int = 3,
        write: str = "majority",
    ) -> None:
        self.name = name
        self._system = system
        self._keys: _Codec[K] = _Codec(system, key)
        self._values: _Codec[V] = _Codec(system, value)
        self._coordinator = system.ref(_typed(table, replicas, write), name)
        self._segment_type = _typed(table_segment, replicas, write)
        self._count: int | None = None

    def _segment(self, i: int) -> Any:
        return self._system.ref(self._segment_type, f"{self.name}/{i}")

    async def _segments(self, fresh: bool = False) -> int:
        if fresh or self._count is None:
            self._count = await self._coordinator.ask(table.Segments())
        return self._count

    async def _routed(self, key: bytes, message: Callable[[], Any]) -> Any:
        h = _hash(key)
        count = await self._segments()
        for _ in range(_REROUTES):
            answer = await self._segment(_segment_of(h, count)).ask(message())
            if answer is not None:
                return answer
            # The segment no longer holds this key: the table grew since we counted.
            count = await self._segments(fresh=True)
            await asyncio.sleep(0)
        raise RuntimeError(f"table {self.name!r}: no segment holds the key after {_REROUTES} tries")

    async def _crowded(self) -> None:
        count = await self._segments(fresh=True)
        w = count.bit_length() - 1
        grow = table.Grow(count, self._segment(count - (1 << w)), self._segment(count))
        try:
            self._count = await self._coordinator.ask(grow)
        except _UNANSWERED:
            self._count = None  # another writer's growth, or a slow split: count again next time

    async def add(self, key: K, value: V) -> bool:
        """Add `value` to the values of `key`: whether it was not there yet."""
        k, v = self._keys.dump(key), _boxed(self._values.dump(value))
        added, crowded = await self._routed(k, lambda: table_segment.Add(k, v))
        if crowded:
            await self._crowded()
        return added

    async def remove(self, key: K, value: V | None = None) -> int:
        """Remove `value` from the values of `key`, or every value when None: how many were removed."""
        k = self._keys.dump(key)
        v = None if value is None else _boxed(self._values.dump(value))
        return await self._routed(k, lambda: table_segment.Remove(k, v))

    def _read(self, stored: _Values) -> tuple[list[V], int | None]:
        # A key holds values, each stored boxed, or, once list_under listed it, its generation: one msgpack
        # integer. A stored value that is neither was written unboxed, before values were boxed.
        values: list[V] = []
        generation: int | None = None
        for s in stored:
            if not isinstance(s, bytes):
                continue
            if (value := _unboxed(s)) is not None:
                values.append(self._values.load(value))
            elif (listed := _generation(s)) is not None:
                generation = listed if generation is None else max(generation, listed)
            else:
                values.append(self._values.load(s))
        return values, generation

    async def get(self, key: K) -> list[V]:
        """The values of `key`, in the order they were added; empty when it has none (a key `list_under`
        listed has none: `items` gives its generation)."""
        k = self._keys.dump(key)
        values, _ = self._read(await self._routed(k, lambda: table_segment.Get(k)))
        return values

    async def list_under(self, key: K, generation: int) -> bool:
        """List `key` under `generation`, unless it is listed under a later one: whether it is now."""
        k = self._keys.dump(key)
        listed, crowded = await self._routed(k, lambda: table_segment.List(k, generation))
        if crowded:
            await self._crowded()
        return listed

    async def unlist(self, key: K, generation: int) -> bool:
        """Drop `key` when it is listed under `generation` or an earlier one: whether it was."""
        k = self._keys.dump(key)
        return await self._routed(k, lambda: table_segment.Unlist(k, generation))

    async def size(self) -> int:
        """The number of values over all keys."""
        total = 0
        for i in range(await self._segments(fresh=True)):
            _, n = await self._segment(i).ask(table_segment.Size())
            total += n
        return total

    async def clear(self) -> int:
        """Remove every key: how many values were removed."""
        total = 0
        for i in range(await self._segments(fresh=True)):
            _, n = await self._segment(i).ask(table_segment.Clear())
            total += n
        return total

    async def items(self) -> AsyncIterator[tuple[K, list[V] | int]]:
        """Every key with its values, or a key `list_under` listed with its generation, an int; one segment at
        a time.

        A key moved by a split while the scan runs is still given once."""
        seen: set[bytes] = set()
        i = 0
        while i < await self._segments(fresh=True):
            answer = await self._segment(i).ask(table_segment.Scan(i))
            i += 1
            if answer is None:
                continue
            for k, values in answer[1]:
                if k in seen:
                    continue
                seen.add(k)
                held, generation = self._read(values)
                yield self._keys.load(k), held if held or generation is None else generation

    def __repr__(self) -> str:
        return f"Table({self.name!r})"


class Queue(Generic[T]):
    """A durable FIFO queue of values of `kind`, spread over bounded segments.

    `put` returns once the item is written; `get` waits for the next item; `async for item in queue`
    takes items as they come. Each item is handed to one taker; a segment that was read to its end is
    deleted.
    """

    def __init__(
        self,
        system: _System,
        name: str,
        kind: type[T] = bytes,
        *,
        replicas: int = 3,
        write: str = "majority",
        poll: float | timedelta = 0.05,
    ) -> None:
        self.name = name
        self._system = system
        self._codec: _Codec[T] = _Codec(system, kind)
        self._index = system.ref(_typed(queue, replicas, write), name)
        self._segment_type = _typed(queue_segment, replicas, write)
        self._poll = _seconds(poll, "poll")
        self._head: int | None = None
        self._tail: int | None = None

    def _segment(self, i: int) -> Any:
        return self._system.ref(self._segment_type, f"{self.name}/{i}")

    async def _advance(self, head: int = 0, tail: int = 0) -> tuple[int, int]:
        self._head, self._tail = await self._index.ask(queue.Advance(head, tail))
        return self._head, self._tail

    async def put(self, item: T) -> None:
        """Append `item` at the end of the queue."""
        value = self._codec.dump(item)
        tail = self._tail if self._tail is not None else (await self._advance())[1]
        while not await self._segment(tail).ask(queue_segment.Offer(value, tail, self._index)):
            # Sealed (or finished): the next segment takes it.
            _, tail = await self._advance(tail=tail + 1)

    async def take(self, limit: int = 1) -> list[T]:
        """At most `limit` items from the front of the queue, without waiting; empty when there are none."""
        if limit < 1:
            raise ValueError(f"limit is {limit}, not a count of one or more")
        head = self._head if self._head is not None else (await self._advance())[0]
        while True:
            items, sealed = await self._segment(head).ask(queue_segment.Take(limit, head, self._index))
            if items:
                return [self._codec.load(i) for i in items]
            if not sealed:
                return []
            head, _ = await self._advance(head=head + 1)

    async def get(self) -> T:
        """The next item, waiting for one when the queue is empty."""
        delay = min(0.001, self._poll)
        while True:
            items = await self.take(1)
            if items:
                return items[0]
            await asyncio.sleep(delay)
            delay = min(delay * 2, self._poll)

    async def peek(self) -> T | None:
        """The next item without taking it, or None."""
        head = self._head if self._head is not None else (await self._advance())[0]
        while True:
            items, sealed = await self._segment(head).ask(queue_segment.Peek(head, self._index))
            if items:
                return self._codec.load(items[0])
            if not sealed:
                return None
            head, _ = await self._advance(head=head + 1)

    async def size(self) -> int:
        """How many items wait now."""
        head, tail = await self._advance()
        total = 0
        for i in range(head, tail + 1):
            total += await self._segment(i).ask(queue_segment.Size())
        return total

    def __aiter__(self) -> AsyncIterator[T]:
        return self._items()

    async def _items(self) -> AsyncIterator[T]:
        while True:
            yield await self.get()

    def __repr__(self) -> str:
        return f"Queue({self.name!r})"

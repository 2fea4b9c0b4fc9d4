"""tavox: distributed actors for Python over a native core.

Define an actor type with :func:`actor` over an async body that takes one
:class:`Context`, enter an :class:`ActorSystem` with ``async with``, and reach
keys through the :class:`Ref` that :meth:`ActorSystem.ref` gives::

    @dataclass(frozen=True)
    class Add:
        amount: int
        reply_to: Ref[int] = nobody()

    @actor(initial=0)
    async def counter(ctx: Context[int, Add]) -> None:
        async for msg in ctx.inbox:
            total = await ctx.state.update(lambda n: n + msg.amount)
            msg.reply_to.tell(total)

    async with ActorSystem() as system:
        print(await system.ref(counter, "a").ask(Add(2)))
"""

from __future__ import annotations

import logging
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from typing import Any, Literal, Protocol

from tavox import _tavox
from tavox._tavox import (
    Actor,
    ActorFailed,
    ActorSystem,
    Awaited,
    Context,
    DefaultedActor,
    MailboxFull,
    MessageTooLarge,
    NotStarted,
    ReentrancyError,
    Ref,
    Refused,
    Runtime,
    Schedule,
    SQL,
    Schema,
    SchemaError,
    State,
    Unavailable,
    UnknownActor,
    actor,
    nobody,
    replicas,
)

Status = Literal["alive", "leaving", "suspect", "dead", "left"]


class Store(Protocol):
    """A durable store an :class:`ActorSystem` keeps its state in (``store=``).

    Versions are 32-byte ``bytes`` that compare as bytes; states are ``bytes``,
    or ``None`` for a deleted key. :class:`SQL` is the built-in one.
    """

    async def load(self, actor: str, key: str, /) -> tuple[bytes, bytes | None] | None:
        """The record of ``(actor, key)`` as ``(version, state)``, or ``None``."""
        ...

    async def save(self, actor: str, key: str, version: bytes, state: bytes | None, /) -> None:
        """Keep the record unless the one kept has an equal or greater version."""
        ...

    async def drop(self, actor: str, key: str, version: bytes, /) -> None:
        """Forget the record if its version is not greater than ``version``."""
        ...


@dataclass(frozen=True, slots=True)
class Opaque:
    """Marks a type, in `Annotated` metadata, as written as the bytes `encode` gives and read with `decode`.

    `Annotated[Money, Opaque(encode=Money.to_bytes, decode=Money.from_bytes)]`
    """

    encode: Callable[[Any], bytes]
    decode: Callable[[bytes], Any]


@dataclass(frozen=True, slots=True, order=True)
class NodeId:
    """A node of a cluster: the address it advertises (None for a node that is not in one) and the
    incarnation it drew when it started."""

    address: str | None
    incarnation: uuid.UUID

    def __str__(self) -> str:
        return f"{self.address or 'local'} ({self.incarnation})"


@dataclass(frozen=True, slots=True)
class Member:
    """A member of the cluster as a node sees it: its id, its status and the actor types it hosts."""

    node: NodeId
    status: Status
    types: frozenset[str]


@dataclass(frozen=True, slots=True)
class Placement:
    """Where a key is: the node a message to it goes to (None when no member can take it) and the nodes
    that keep its state, in placement order."""

    owner: NodeId | None
    replicas: tuple[NodeId, ...]


@dataclass(frozen=True, slots=True)
class Activation:
    """A key active on a node: its type, its key, when it became active, and how many messages wait."""

    actor: str
    key: str
    started: datetime
    queued: int


@dataclass(frozen=True, slots=True)
class ActorStats:
    """The activations of one actor type on a node, and the messages waiting in their mailboxes."""

    count: int
    queued: int
    most_queued: int


@dataclass(frozen=True, slots=True, kw_only=True)
class Stats:
    """What a node counts at one moment."""

    actors: dict[str, ActorStats] = field(default_factory=dict)
    asks_in_flight: int = 0
    writes_confirmed: int = 0
    writes_failed: int = 0
    connections: int = 0
    bytes_sent: int = 0
    bytes_received: int = 0


@dataclass(frozen=True, slots=True)
class Backoff:
    """The delays between restarts of a failing body: `first`, then each one `factor` times the one
    before, never more than `limit`."""

    first: timedelta = timedelta(seconds=0.1)
    limit: timedelta = timedelta(seconds=10)
    factor: float = 2.0

    def __post_init__(self) -> None:
        for name in ("first", "limit"):
            value = getattr(self, name)
            if not isinstance(value, timedelta):
                raise TypeError(f"{name} is {value!r}, which is not a timedelta")
            if value < timedelta(0):
                raise ValueError(f"{name} is {value}, which is negative")
        if not self.factor >= 0:
            raise ValueError(f"factor is {self.factor}, which is not a non-negative number")


# Observer events, in the order of the observer's mask.


@dataclass(frozen=True, slots=True)
class MemberChanged:
    """A member of the cluster changed its status; `previous` is None for a node seen for the first time."""

    node: NodeId
    status: Status
    previous: Status | None


@dataclass(frozen=True, slots=True)
class ActivationStarted:
    """A key became active on this node."""

    actor: str
    key: str


@dataclass(frozen=True, slots=True)
class ActivationEnded:
    """A key stopped being active on this node."""

    actor: str
    key: str


@dataclass(frozen=True, slots=True)
class ActivationFailed:
    """A run of a key's body raised; the body starts again after its backoff."""

    actor: str
    key: str
    error: BaseException


@dataclass(frozen=True, slots=True)
class WriteFailed:
    """A state write or a key's activation failed with nobody waiting for it."""

    actor: str
    key: str
    operation: Literal["write", "activate"]
    kind: Literal["unavailable", "fenced", "too_large"]
    text: str


@dataclass(frozen=True, slots=True)
class HandoffStarted:
    """Keys of a type began to move to (`"in"`) or from (`"out"`) this node."""

    actor: str
    direction: Literal["in", "out"]


@dataclass(frozen=True, slots=True)
class HandoffEnded:
    """Keys of a type finished moving; `abandoned` names the keys a leave gave up on."""

    actor: str
    direction: Literal["in", "out"]
    abandoned: tuple[str, ...] = ()


@dataclass(frozen=True, slots=True)
class ConnectionLost:
    """The connection to a node was lost."""

    node: NodeId


@dataclass(frozen=True, slots=True)
class MessageDropped:
    """A message that nobody waits for was dropped, and why."""

    actor: str
    key: str
    reason: str


Event = (
    MemberChanged
    | ActivationStarted
    | ActivationEnded
    | ActivationFailed
    | WriteFailed
    | HandoffStarted
    | HandoffEnded
    | ConnectionLost
    | MessageDropped
)


_FAILURES = (ActivationFailed, WriteFailed, ConnectionLost, MessageDropped)


class LoggingObserver:
    """The default observer: every event becomes one line of the logger "tavox", failures as warnings and
    the rest at debug level.

    It wants only the events its logger would write when the system starts, so that events nobody reads
    cost nothing.
    """

    def __init__(self, logger: logging.Logger | None = None) -> None:
        self.logger = logger or logging.getLogger("tavox")

    @staticmethod
    def level(cls: type) -> int:
        return logging.WARNING if issubclass(cls, _FAILURES) else logging.DEBUG

    def wants(self, cls: type) -> bool:
        return self.logger.isEnabledFor(self.level(cls))

    def __call__(self, event: Event) -> None:
        self.logger.log(self.level(type(event)), "%s", event)


__all__ = [
    "Activation",
    "ActivationEnded",
    "ActivationFailed",
    "ActivationStarted",
    "Actor",
    "ActorFailed",
    "ActorStats",
    "ActorSystem",
    "Awaited",
    "Backoff",
    "ConnectionLost",
    "Context",
    "DefaultedActor",
    "Event",
    "HandoffEnded",
    "HandoffStarted",
    "LoggingObserver",
    "MailboxFull",
    "Member",
    "MemberChanged",
    "MessageDropped",
    "MessageTooLarge",
    "NodeId",
    "NotStarted",
    "Opaque",
    "Placement",
    "ReentrancyError",
    "Ref",
    "Refused",
    "Runtime",
    "Schedule",
    "SQL",
    "Schema",
    "SchemaError",
    "State",
    "Stats",
    "Status",
    "Store",
    "Unavailable",
    "UnknownActor",
    "WriteFailed",
    "_tavox",
    "actor",
    "nobody",
    "replicas",
]

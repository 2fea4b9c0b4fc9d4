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
import os
import re
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from importlib import metadata
from typing import Any, Literal, Protocol, TypeVar

from tavox import _tavox
from tavox._tavox import (
    Actor,
    ActorFailed,
    ActorSystem,
    Awaited,
    Client,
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

try:
    __version__ = metadata.version("tavox")
except metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

Status = Literal["alive", "leaving", "suspect", "dead", "left"]

R_co = TypeVar("R_co", covariant=True)


class _Answers(Protocol[R_co]):
    """What a `Ref[R]` is to a type checker asking what it answers: the type `R` (`_answers` exists in the
    stub alone, so that `Askable` can be covariant while a ref both takes and gives its type)."""

    def _answers(self) -> R_co: ...


class Askable(Protocol[R_co]):
    """A message that `Ref.ask` can send: one with a `reply_to` field, typed `Ref[R]` for an answer of type `R`.

    `ask` fills `reply_to` with a reply slot of its own and returns what the body tells it::

        @dataclass(frozen=True)
        class Balance:
            reply_to: Ref[int] = nobody()

        balance: int = await account.ask(Balance())
    """

    @property
    def reply_to(self) -> _Answers[R_co]: ...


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



# Cluster settings. Each object checks itself when built, so that a setting
# that would break the node is refused where it is written; the module reads
# them attribute by attribute, and checks them again, when a system enters.

_PORT = re.compile(r"[0-9]{1,5}")
# The longest address in bytes: a host name as long as DNS allows, a colon and a port. Nodes refuse longer
# ones from their peers.
_ADDRESS_LIMIT = 259


def address(name: str, value: object) -> str:
    """`value` when it is a "host:port" text a node can listen on or dial (an IPv6 host in brackets),
    else `TypeError` or `ValueError` naming `name`."""
    if not isinstance(value, str):
        raise TypeError(f"{name} is {value!r}, which is not a host:port text")
    host, colon, port = value.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not colon or not host or "/" in value or not _PORT.fullmatch(port) or int(port) > 65535:
        raise ValueError(f"{name} is {value!r}, which is not a host:port")
    if len(value.encode("utf-8", "replace")) > _ADDRESS_LIMIT:
        raise ValueError(f"{name} is {value[:64]!r}..., which is longer than the {_ADDRESS_LIMIT} bytes an address may have")
    return value


def _duration(name: str, value: object, *, period: bool = False) -> None:
    if not isinstance(value, timedelta):
        raise TypeError(f"{name} is {value!r}, which is not a timedelta")
    if value < timedelta(0):
        raise ValueError(f"{name} is {value}, which is negative")
    if period and value == timedelta(0):
        raise ValueError(f"{name} is {value}, and a period of zero would never wait between two rounds")


def _count(name: str, value: object, *, low: int = 0, high: int = 2**64 - 1, why: str = "") -> None:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} is {value!r}, which is not an int")
    if not low <= value <= high:
        raise ValueError(f"{name} is {value}, {why}" if why else f"{name} is {value}, which is out of range")


# Why a dead_after of zero is refused.
_DEAD_AT_ONCE = "and a member suspected for no time at all would be taken for dead at once"

_PART_ROOM = 65_536  # what a state part leaves for the rest of its message
# What an envelope's 32-bit length leaves for a message beside its name byte and a name of up to 255 bytes.
_MESSAGE_MOST = 2**32 - 1 - 256


@dataclass(frozen=True, slots=True, kw_only=True)
class Limits:
    """The sizes two nodes must agree on, in bytes: the largest frame on a connection, the largest message
    between two nodes, and each stream's credit window. Nodes whose limits differ refuse each other.

    A key's state travels in parts of at most `message` less 64 KiB, so `message` must be larger than that;
    a connection carries at most 4294967039 bytes (2^32 - 257) in one message.
    """

    frame: int = 256 * 1024
    message: int = 4 * 1024 * 1024
    window: int = 256 * 1024

    def __post_init__(self) -> None:
        for name in ("frame", "window"):
            _count(f"limits.{name}", getattr(self, name), low=1, high=2**32 - 1,
                   why="which is not between 1 and 4294967295")
        if isinstance(self.message, int) and self.message > _MESSAGE_MOST:
            raise ValueError(f"limits.message is {self.message}, which is more than a connection can carry: "
                             f"it must be at most {_MESSAGE_MOST}")
        _count("limits.message", self.message, low=_PART_ROOM + 1,
               why=f"which leaves no room for a part of a state: it must be more than {_PART_ROOM}")


Codec = Literal["zstd", "lz4", "zlib"]


@dataclass(frozen=True, slots=True, kw_only=True)
class Compression:
    """How data frames are compressed: the codecs offered to peers in order of preference (None offers
    zstd, lz4 and zlib; an empty tuple compresses nothing), and the smallest chunk worth compressing."""

    codecs: Sequence[Codec] | None = None
    min_bytes: int = 4096

    def __post_init__(self) -> None:
        if self.codecs is not None:
            if isinstance(self.codecs, str):
                raise TypeError(f"compression.codecs is {self.codecs!r}, which is not a sequence of codec names")
            codecs = tuple(self.codecs)
            for codec in codecs:
                if codec not in ("zstd", "lz4", "zlib"):
                    raise ValueError(f"compression codec {codec!r} is not one of zstd, lz4, zlib")
            object.__setattr__(self, "codecs", codecs)
        _count("compression.min_bytes", self.min_bytes)


@dataclass(frozen=True, slots=True, kw_only=True)
class TLS:
    """TLS between nodes: this node's certificate chain and private key (PEM files), and `ca`, the root
    certificates a peer's chain must lead to. Without `ca` connections are encrypted but peers are not
    verified; with `ca` and `require_client_cert`, both sides of every connection prove who they are. With
    `ca`, a node's certificate names serverAuth in its extended key usage (and clientAuth, as nodes also
    dial); a client's names clientAuth alone and can never make its holder a node."""

    cert: str
    key: str
    ca: str | None = None
    require_client_cert: bool = False

    def __post_init__(self) -> None:
        for name in ("cert", "key", "ca"):
            value = getattr(self, name)
            if value is None and name == "ca":
                continue
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError(f"tls.{name} is {value!r}, which is not a path")
            object.__setattr__(self, name, os.fspath(value))
        if not isinstance(self.require_client_cert, bool):
            raise TypeError(f"tls.require_client_cert is {self.require_client_cert!r}, which is not a bool")
        if self.require_client_cert and self.ca is None:
            raise ValueError("tls.require_client_cert needs tls.ca: a client's certificate is checked against it")


@dataclass(frozen=True, slots=True, kw_only=True)
class Overlay:
    """The gossip overlay: how often lost broadcast links are repaired and the views are shuffled, the
    sizes of the active and passive views, and the lengths of the random walks a join and a shuffle take."""

    graft_after: timedelta = timedelta(milliseconds=500)
    shuffle_every: timedelta = timedelta(seconds=30)
    active: int = 5
    passive: int = 30
    join_walk: int = 6
    passive_walk: int = 3

    def __post_init__(self) -> None:
        _duration("overlay.graft_after", self.graft_after, period=True)
        _duration("overlay.shuffle_every", self.shuffle_every, period=True)
        for name in ("active", "passive"):
            _count(f"overlay.{name}", getattr(self, name), low=1, why="and a view of no member holds no peer")
        for name in ("join_walk", "passive_walk"):
            _count(f"overlay.{name}", getattr(self, name), high=2**32 - 1)


@dataclass(frozen=True, slots=True, kw_only=True)
class Cluster:
    """How an `ActorSystem` joins a cluster: `ActorSystem(cluster=Cluster(bind="10.0.0.5:7400",
    seeds=["10.0.0.4:7400"]))`.

    - `bind`: the host:port the node listens on (port 0 takes a free one); `advertise`: the address other
      nodes dial, when it is not the bind host with the bound port.
    - `seeds`: nodes contacted to join; a node without seeds starts a cluster of its own. A node with
      seeds counts as joined once it knows a majority of the cluster they describe (itself and every
      seed other than its own address), so that nodes cut off together cannot found a cluster apart.
    - `name`: nodes of clusters with different names refuse each other.
    - `heartbeat`: how often a member is probed; silent for `suspect_after`, it becomes suspect, and
      suspect for `dead_after`, dead; a dead member is removed after `remove_after` (None keeps it).
      A node without a majority for half of `dead_after` stops owning keys that are not pinned.
    - `anti_entropy`: how often the whole member table is synchronised with a random member.
    - `address_map`: an optional callable, given an address about to be dialled, that returns the address
      to dial instead (for nodes behind a translation); it is called on the event loop.
    """

    bind: str
    seeds: Sequence[str] = ()
    name: str = "tavox"
    advertise: str | None = None
    heartbeat: timedelta = timedelta(seconds=1)
    suspect_after: timedelta = timedelta(seconds=5)
    dead_after: timedelta = timedelta(seconds=10)
    remove_after: timedelta | None = timedelta(seconds=60)
    anti_entropy: timedelta = timedelta(seconds=10)
    overlay: Overlay = field(default_factory=Overlay)
    tls: TLS | None = None
    compression: Compression = field(default_factory=Compression)
    limits: Limits = field(default_factory=Limits)
    address_map: Callable[[str], str] | None = None

    def __post_init__(self) -> None:
        address("bind", self.bind)
        if self.advertise is not None:
            address("advertise", self.advertise)
        if isinstance(self.seeds, str):
            raise TypeError(f"seeds is {self.seeds!r}, which is not a sequence of host:port texts")
        seeds = tuple(self.seeds)
        for seed in seeds:
            address("seeds", seed)
        object.__setattr__(self, "seeds", seeds)
        if not isinstance(self.name, str):
            raise TypeError(f"name is {self.name!r}, which is not a str")
        _duration("heartbeat", self.heartbeat, period=True)
        _duration("suspect_after", self.suspect_after)
        _duration("dead_after", self.dead_after)
        if self.dead_after == timedelta(0):
            raise ValueError(f"dead_after is {self.dead_after}, {_DEAD_AT_ONCE}")
        if self.remove_after is not None:
            _duration("remove_after", self.remove_after)
        _duration("anti_entropy", self.anti_entropy, period=True)
        for name, cls in (("overlay", Overlay), ("compression", Compression), ("limits", Limits)):
            if not isinstance(getattr(self, name), cls):
                raise TypeError(f"{name} is {getattr(self, name)!r}, which is not an instance of {cls.__name__}")
        if self.tls is not None and not isinstance(self.tls, TLS):
            raise TypeError(f"tls is {self.tls!r}, which is not an instance of TLS")
        if self.address_map is not None and not callable(self.address_map):
            raise TypeError(f"address_map is {self.address_map!r}, which cannot be called")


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


# The level each event class is logged at by `LoggingObserver`, unless `level` says otherwise.
_LEVEL = {
    MemberChanged: logging.INFO,
    ActivationStarted: logging.DEBUG,
    ActivationEnded: logging.DEBUG,
    ActivationFailed: logging.WARNING,
    WriteFailed: logging.WARNING,
    HandoffStarted: logging.INFO,
    HandoffEnded: logging.INFO,
    ConnectionLost: logging.WARNING,
    MessageDropped: logging.WARNING,
}


class LoggingObserver:
    """The default observer: every event becomes one line of the logger "tavox".

    Levels: a failure nobody is told of otherwise (a body that raised, a write that failed, a dropped
    message, a lost connection to a member that did not leave, keys a leave gave up handing over) is a
    WARNING; members joining, turning suspect, dead or left and keys starting and ending to move are INFO;
    keys starting and ending, a key that could not be taken (what waited for it is told why), and a client
    or a departed member going away, are DEBUG.

    It wants only the events its logger would write when the system starts, so that events nobody reads
    cost nothing.
    """

    # How many departed members it remembers, to tell their connection's end from a failure.
    _REMEMBERED = 256

    def __init__(self, logger: logging.Logger | None = None) -> None:
        self.logger = logger or logging.getLogger("tavox")
        self._departed: dict[NodeId, None] = {}

    def level(self, event: Event) -> int:
        """The level `event` is logged at."""
        match event:
            case ConnectionLost(node):
                # A client's normal exit, or the end of a member that left, is no failure.
                return logging.DEBUG if node.address is None or node in self._departed else logging.WARNING
            case HandoffEnded(abandoned=abandoned) if abandoned:
                return logging.WARNING
            case WriteFailed(operation="activate"):
                # What waited for the key is told the reason: an ask in its answer, a tell in the report of
                # its drop.
                return logging.DEBUG
            case _:
                return _LEVEL[type(event)]

    def wants(self, cls: type) -> bool:
        if cls is MemberChanged and self.logger.isEnabledFor(logging.WARNING):
            return True  # it tells a departed member's lost connection from a failure
        highest = logging.WARNING if cls is HandoffEnded else _LEVEL.get(cls)
        return highest is not None and self.logger.isEnabledFor(highest)

    def __call__(self, event: Event) -> None:
        if isinstance(event, MemberChanged):
            if event.status in ("leaving", "left"):
                self._departed[event.node] = None
                while len(self._departed) > self._REMEMBERED:
                    del self._departed[next(iter(self._departed))]
            else:
                self._departed.pop(event.node, None)
        level = self.level(event)
        if not self.logger.isEnabledFor(level):
            return
        error = event.error if isinstance(event, ActivationFailed) else None
        self.logger.log(level, "%s", _describe(event), exc_info=error)


def _node(node: NodeId) -> str:
    return f"{'local' if node.address is None else _tavox._token(node.address)} ({node.incarnation})"


def _entity(actor: str, key: str) -> str:
    return _tavox._token(f"{actor}/{key}")


def _describe(event: Event) -> str:
    """One line that says what `event` reports. What may come from a peer (a node's address, a type's name,
    a key, a reason) is shown by the core's quoting: an ordinary name as it is, anything else quoted, and
    no control character breaks the line or reaches the terminal."""
    token, escaped = _tavox._token, _tavox._escaped
    match event:
        case MemberChanged(node, status, previous):
            now = "left" if status == "left" else f"is {status}"
            return f"member {_node(node)} {now}" + (f" (was {previous})" if previous else "")
        case ActivationStarted(actor, key):
            return f"{_entity(actor, key)} started"
        case ActivationEnded(actor, key):
            return f"{_entity(actor, key)} ended"
        case ActivationFailed(actor, key, error):
            return (f"{_entity(actor, key)} raised {type(error).__name__}: {escaped(str(error))}; its body starts "
                    "again after its backoff")
        case WriteFailed(actor, key, operation, kind, text):
            what = "taking" if operation == "activate" else "a write of"
            return f"{what} {_entity(actor, key)} failed ({kind}): {escaped(text)}"
        case HandoffStarted(actor, direction):
            return f"keys of {token(actor)} began to move {direction}"
        case HandoffEnded(actor, direction, abandoned) if abandoned:
            keys = ", ".join(token(key) for key in abandoned)
            return f"a leave gave up handing over {len(abandoned)} keys of {token(actor)}: {keys}"
        case HandoffEnded(actor, direction):
            return f"keys of {token(actor)} finished moving {direction}"
        case ConnectionLost(node) if node.address is None:
            return f"client {node.incarnation} went away"
        case ConnectionLost(node):
            return f"lost the connection to {_node(node)}"
        case MessageDropped(actor, key, reason):
            return f"a message to {_entity(actor, key)} was dropped: {escaped(reason)}"
    return str(event)


__all__ = [
    "Activation",
    "ActivationEnded",
    "ActivationFailed",
    "ActivationStarted",
    "Actor",
    "ActorFailed",
    "ActorStats",
    "ActorSystem",
    "Askable",
    "Awaited",
    "Backoff",
    "Client",
    "Cluster",
    "Codec",
    "Compression",
    "ConnectionLost",
    "Context",
    "DefaultedActor",
    "Event",
    "HandoffEnded",
    "HandoffStarted",
    "Limits",
    "LoggingObserver",
    "MailboxFull",
    "Member",
    "MemberChanged",
    "MessageDropped",
    "MessageTooLarge",
    "NodeId",
    "NotStarted",
    "Overlay",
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
    "TLS",
    "Unavailable",
    "UnknownActor",
    "WriteFailed",
    "__version__",
    "_tavox",
    "actor",
    "address",
    "nobody",
    "replicas",
]

# A type name from the cluster resolves only in a module this process has imported, and every node hosts
# the built-in collections whatever its program imports: their module comes with the package.
from tavox import collections as _collections  # noqa: E402

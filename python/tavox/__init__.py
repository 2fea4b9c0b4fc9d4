"""tavox: distributed actors for Python over a native core."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from tavox import _tavox
from tavox._tavox import (
    ActorFailed,
    ActorSystem,
    MailboxFull,
    MessageTooLarge,
    NotStarted,
    Ref,
    ReentrancyError,
    Refused,
    Runtime,
    Schema,
    SchemaError,
    Unavailable,
    UnknownActor,
    nobody,
)


@dataclass(frozen=True, slots=True)
class Opaque:
    """Marks a type, in `Annotated` metadata, as written as the bytes `encode` gives and read with `decode`.

    `Annotated[Money, Opaque(encode=Money.to_bytes, decode=Money.from_bytes)]`
    """

    encode: Callable[[Any], bytes]
    decode: Callable[[bytes], Any]


__all__ = [
    "ActorFailed",
    "ActorSystem",
    "MailboxFull",
    "MessageTooLarge",
    "NotStarted",
    "Opaque",
    "Ref",
    "ReentrancyError",
    "Refused",
    "Runtime",
    "Schema",
    "SchemaError",
    "Unavailable",
    "UnknownActor",
    "_tavox",
    "nobody",
]

"""Generated values of a rich schema read back equal, and canonical bytes do not depend on hashing."""

import datetime as dt
import enum
import os
import subprocess
import sys
import uuid
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal
from pathlib import PurePosixPath, PureWindowsPath
from typing import Annotated, Literal

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tavox import ActorSystem, Opaque, Ref

system = ActorSystem()


class Suit(enum.Enum):
    hearts = "h"
    spades = "s"


class Rank(enum.IntEnum):
    low = 1
    high = 2


@dataclass(frozen=True)
class Money:
    cents: int

    def to_bytes(self) -> bytes:
        return self.cents.to_bytes(8, "big", signed=True)

    @staticmethod
    def from_bytes(data: bytes) -> "Money":
        return Money(int.from_bytes(data, "big", signed=True))


Cash = Annotated[Money, Opaque(encode=Money.to_bytes, decode=Money.from_bytes)]


@dataclass(frozen=True)
class Box[T]:
    item: T
    label: str = ""


@dataclass(frozen=True)
class Card:
    suit: Suit
    rank: Rank


@dataclass(frozen=True)
class Note:
    text: str


@dataclass(frozen=True)
class Rich:
    boxed: Box[int]
    nested: Box[Box[str]]
    choice: Card | Note | None
    mode: Literal["a", "b", 3, True]
    at: dt.datetime
    day: dt.date
    clock: dt.time
    span: dt.timedelta
    amount: Decimal
    ident: uuid.UUID
    path: PurePosixPath
    windows: PureWindowsPath
    tags: frozenset[str]
    counts: Mapping[str, int]
    pair: tuple[int, float]
    many: tuple[bytes, ...]
    cash: Cash
    owner: Ref[Card]
    maybe: int | str | None
    flag: bool
    nothing: tuple[()]


offsets = st.integers(-23 * 60, 23 * 60).map(lambda m: dt.timezone(dt.timedelta(minutes=m)))
aware = st.datetimes(min_value=dt.datetime(2, 1, 1), max_value=dt.datetime(9998, 12, 31), timezones=offsets)
finite = st.floats(allow_nan=False)
texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=8)
owners = st.sampled_from(["cart", "order"]).flatmap(
    lambda actor: texts.map(lambda key: system._decode(system._schema(Ref[Card]),
                                                       system._encode(system._schema(tuple[str, str, str]),
                                                                      ("e", actor, key)))))

rich = st.builds(
    Rich,
    boxed=st.builds(Box, item=st.integers(-(2**63), 2**64 - 1), label=texts),
    nested=st.builds(Box, item=st.builds(Box, item=texts)),
    choice=st.one_of(st.none(), st.builds(Card, st.sampled_from(Suit), st.sampled_from(Rank)),
                     st.builds(Note, texts)),
    mode=st.sampled_from(["a", "b", 3, True]),
    at=aware,
    day=st.dates(),
    clock=st.times(timezones=offsets),
    span=st.timedeltas(min_value=dt.timedelta(days=-10**5), max_value=dt.timedelta(days=10**5)),
    amount=st.decimals(allow_nan=False, allow_infinity=False),
    ident=st.uuids(),
    path=st.builds(PurePosixPath, texts.filter(lambda t: "\x00" not in t)),
    windows=st.builds(PureWindowsPath, st.from_regex(r"[a-z]{1,5}(\\[a-z]{1,5}){0,2}", fullmatch=True)),
    tags=st.frozensets(texts),
    counts=st.dictionaries(texts, st.integers(-5, 5)),
    pair=st.tuples(st.integers(-10, 10), finite),
    many=st.lists(st.binary(max_size=4), max_size=3).map(tuple),
    cash=st.builds(Money, st.integers(-(2**63), 2**63 - 1)),
    owner=owners,
    maybe=st.one_of(st.none(), st.integers(-(2**63), 2**63 - 1), texts),
    flag=st.booleans(),
    nothing=st.just(()),
)


@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rich)
def test_rich_values_read_back_equal(value):
    schema = system._schema(Rich)
    back = system._decode(schema, system._encode(schema, value))
    assert back == value
    assert back.at.utcoffset() == dt.timedelta(seconds=value.at.utcoffset() // dt.timedelta(seconds=1))


SEEDED = """
import sys
from collections.abc import Mapping
from tavox import ActorSystem
system = ActorSystem()
value = (frozenset(f"item {i}" for i in range(200)), {f"key {i}": i for i in range(200)})
annotation = tuple[frozenset[str], Mapping[str, int]]
sys.stdout.write(system._encode(system._schema(annotation), value).hex())
"""


def test_canonical_bytes_do_not_depend_on_the_hash_seed():
    outputs = set()
    for seed in ("1", "2", "12345"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        done = subprocess.run([sys.executable, "-c", SEEDED], env=env, capture_output=True, text=True, check=True)
        outputs.add(done.stdout)
    assert len(outputs) == 1


@settings(max_examples=1000, deadline=None)
@given(st.one_of(st.binary(max_size=64), rich.map(lambda v: system._encode(system._schema(Rich), v))), st.data())
def test_any_payload_reads_or_raises_a_python_error(data, draw):
    # Peers send what they like: a payload either reads or raises, never more.
    if data and draw.draw(st.booleans()):
        position = draw.draw(st.integers(0, len(data) - 1))
        data = data[:position] + bytes([draw.draw(st.integers(0, 255))]) + data[position + 1:]
    for annotation in (Rich, int | str | None, tuple[dt.datetime, dt.time, dt.date, dt.timedelta]):
        try:
            system._decode(system._schema(annotation), data)
        except (TypeError, ValueError, OverflowError, ArithmeticError):
            pass

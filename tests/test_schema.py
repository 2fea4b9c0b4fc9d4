"""Schemas compiled from type hints: the bytes values are written as, and what reads back."""

import datetime as dt
import enum
import typing
import uuid
from collections.abc import Mapping
from dataclasses import dataclass, field
from decimal import Decimal
from pathlib import PurePosixPath
from typing import Annotated, Literal, Optional

import msgpack
import pytest

import tavox
from tavox import ActorSystem, Opaque, Ref, SchemaError, _tavox, nobody

system = ActorSystem()


def encode(annotation, value) -> bytes:
    return system._encode(system._schema(annotation), value)


def decode(annotation, data: bytes):
    return system._decode(system._schema(annotation), data)


def roundtrip(annotation, value):
    schema = system._schema(annotation)
    return system._decode(schema, system._encode(schema, value))


def utc_plus(hours: float) -> dt.timezone:
    return dt.timezone(dt.timedelta(hours=hours))


@dataclass(frozen=True)
class P:
    x: int


class Color(enum.Enum):
    red = 1
    green = 2


class Level(enum.IntEnum):
    low = 1


@dataclass(frozen=True)
class A:
    pass


@dataclass(frozen=True)
class B:
    n: int = 0


def test_module_surface():
    assert issubclass(SchemaError, TypeError)
    assert issubclass(_tavox.MessageTooLarge, ValueError)
    for name in ["NotStarted", "UnknownActor", "MailboxFull", "Unavailable", "Refused", "ReentrancyError",
                 "ActorFailed"]:
        assert getattr(_tavox, name).__bases__ == (Exception,)
    assert SchemaError.__name__ == "SchemaError" and SchemaError.__module__ == "_tavox"
    assert not hasattr(_tavox, "Fencing")
    assert ActorSystem.__module__ == "tavox._tavox"
    with pytest.raises(TypeError):
        _tavox.Schema()
    with pytest.raises(TypeError):
        Ref()


LAYOUTS = [
    (int, True, "c3"),
    (int, 2**64 - 1, "cf" + "ff" * 8),
    (int, -1, "ff"),
    (int, -33, "d0df"),
    (float, True, "cb3ff0000000000000"),
    (bool, False, "c2"),
    (None, None, "c0"),
    (str, "a", "a161"),
    (bytes, b"\x00", "c40100"),
    (P, P(1), "92a15081a17801"),
    (dt.datetime, dt.datetime(1970, 1, 1, 1, tzinfo=utc_plus(1)), "9200cd0e10"),
    (dt.datetime, dt.datetime(1969, 12, 31, 19, tzinfo=utc_plus(-5)), "9200d1b9b0"),
    (dt.date, dt.date(1970, 1, 2), "01"),
    (dt.date, dt.date(1, 1, 1), "d2fff506c6"),
    (dt.date, dt.date(9999, 12, 31), "ce" + (2932896).to_bytes(4, "big").hex()),
    (dt.time, dt.time(0, 0, 1, tzinfo=dt.UTC), "92ce000f424000"),
    (dt.timedelta, dt.timedelta(microseconds=-1), "ff"),
    (Decimal, Decimal("1.5"), "a3312e35"),
    (uuid.UUID, uuid.UUID(int=1), "c410" + "00" * 15 + "01"),
    (PurePosixPath, PurePosixPath("/a"), "a22f61"),
    (Color, Color.green, "a5677265656e"),
    (tuple[int, ...], (1, 2), "920102"),
    (tuple[int, str], (1, "a"), "9201a161"),
    (tuple[()], (), "90"),
    (Mapping[str, int], {"a": 1}, "9192a16101"),
    (Literal["a", 2, True], True, "c3"),
    (int | Level, Level.low, "a36c6f77"),
    (int | Level, 3, "03"),
    (A | B, B(2), "92a14281a16e02"),
    (Annotated[int, Opaque(encode=lambda v: v.to_bytes(2, "big"), decode=lambda b: int.from_bytes(b, "big"))], 258,
     "c4020102"),
    (Optional[int], None, "c0"),
]


@pytest.mark.parametrize(("annotation", "value", "expected"), LAYOUTS)
def test_value_layouts(annotation, value, expected):
    data = encode(annotation, value)
    assert data.hex() == expected
    assert decode(annotation, data) == value
    # Every layout is plain msgpack.
    msgpack.unpackb(data, strict_map_key=False)


def test_refs_are_written_as_targets():
    ref = decode(Ref[P], bytes.fromhex("93a165a161a16b"))
    assert repr(ref) == "Ref(a/k)"
    assert encode(Ref[P], ref).hex() == "93a165a161a16b"
    reply = decode(Ref[int], msgpack.packb(["r", None, bytes(16), -5]))
    assert repr(reply) == "Ref(reply -5 to local)"
    assert encode(Ref[int], reply) == msgpack.packb(["r", None, bytes(16), -5])
    assert encode(Ref[P], nobody()) == b"\xc0"
    assert decode(Ref[P], b"\xc0") == nobody()
    assert hash(ref) == hash(decode(Ref[int], bytes.fromhex("93a165a161a16b")))
    # A union without None reads the nobody it wrote.
    assert roundtrip(Ref[P] | int, nobody()) == nobody()
    assert roundtrip(Ref[P] | None, None) is None


def test_what_encode_writes_the_msgpack_package_reads():
    @dataclass(frozen=True)
    class Line:
        at: dt.datetime
        tags: frozenset[str]
        counts: Mapping[str, int]
        pair: tuple[int, float]

    value = Line(dt.datetime(2024, 5, 1, 12, tzinfo=utc_plus(2)), frozenset({"b", "a"}), {"z": 1, "y": 2}, (1, 2.5))
    decoded = msgpack.unpackb(encode(Line, value), strict_map_key=False)
    micros = int((value.at - dt.datetime(1970, 1, 1, tzinfo=dt.UTC)).total_seconds()) * 1_000_000
    assert decoded == [
        "test_what_encode_writes_the_msgpack_package_reads.<locals>.Line",
        {"at": [micros, 7200], "tags": ["a", "b"], "counts": [["y", 2], ["z", 1]], "pair": [1, 2.5]},
    ]


WRITE_REFUSALS = [
    (int, 1.0, SchemaError, "expected int, got float"),
    (float, 2**1024, SchemaError, "expected float, got int"),
    (int, 2**64, OverflowError, None),
    (dt.datetime, dt.datetime(2020, 1, 1), SchemaError, "datetime without time zone: 2020-01-01 00:00:00"),
    (dt.date, dt.datetime(2020, 1, 1, tzinfo=dt.UTC), SchemaError, "expected date, got datetime"),
    (frozenset[int], {1}, SchemaError, "expected frozenset, got set"),
    (tuple[int, ...], [1], SchemaError, "expected tuple, got list"),
    (tuple[int, int], (1, 2, 3), SchemaError, "expected tuple of 2, got tuple"),
    (Literal[1, 2] | bool, True, SchemaError, "expected one of (1, 2), got True"),
    (Literal["a", "b"], "c", SchemaError, "expected one of ('a', 'b'), got 'c'"),
    (A | B, P(1), SchemaError, "P is not an alternative of the union"),
    (Ref[P], object(), SchemaError, "object is not a ref created by a system"),
    (dt.timedelta, dt.timedelta(microseconds=2**63), SchemaError,
     "timedelta does not fit in 64 bits of microseconds: 106751991 days, 4:00:54.775808"),
    (Annotated[int, Opaque(encode=str, decode=int)], 1, SchemaError, "the encode of int returned str, not bytes"),
    (Annotated[list[int], Opaque(encode=str, decode=list)], [1], SchemaError,
     "the encode of list[int] returned str, not bytes"),
]


@pytest.mark.parametrize(("annotation", "value", "error", "text"), WRITE_REFUSALS)
def test_values_a_schema_refuses_to_write(annotation, value, error, text):
    with pytest.raises(error) as raised:
        encode(annotation, value)
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize("annotation", [bytes, Annotated[int, Opaque(encode=lambda _: bytes(2**32), decode=len)]])
def test_lengths_msgpack_cannot_write_are_refused(annotation):
    # 4 GiB of zeros the allocator maps lazily: nothing is copied when refused.
    value = bytes(2**32) if annotation is bytes else 1
    with pytest.raises(ValueError) as raised:
        encode(annotation, value)
    assert str(raised.value) == "a length of 4294967296 is more than msgpack can write (at most 2^32 - 1)"


def test_a_value_written_from_inside_another_write_leaves_both_whole():
    # An opaque field's encode writes another value with a schema of its own while the outer
    # value is half written: each write keeps to its own bytes.
    inner = system._schema(P)

    @dataclass(frozen=True)
    class Outer:
        before: str
        packed: Annotated[int, Opaque(encode=lambda n: system._encode(inner, P(n)),
                                      decode=lambda b: system._decode(inner, b).x)]
        after: str

    for before, after in [("a" * 40, "b" * 40), ("c", "d" * 3000)]:
        value = Outer(before, 7, after)
        assert roundtrip(Outer, value) == value
        assert encode(P, P(7)) == system._encode(inner, P(7))


def test_timedelta_limits():
    assert encode(dt.timedelta, dt.timedelta(microseconds=2**63 - 1)) == msgpack.packb(2**63 - 1)
    assert roundtrip(dt.timedelta, dt.timedelta(microseconds=-(2**63))) == dt.timedelta(microseconds=-(2**63))


def test_offsets_are_floored_to_seconds():
    half = dt.timedelta(microseconds=500_000)
    assert msgpack.unpackb(encode(dt.datetime, dt.datetime(1970, 1, 1, tzinfo=dt.timezone(half))))[1] == 0
    assert msgpack.unpackb(encode(dt.datetime, dt.datetime(1970, 1, 1, tzinfo=dt.timezone(-half))))[1] == -1


READ_REFUSALS = [
    (bool, msgpack.packb(1), "expected bool, got int"),
    (P, msgpack.packb(["P", {}]), "P.x is missing"),
    (dt.date, msgpack.packb("x"), "expected date, got str"),
    (tuple[int, int], msgpack.packb([1, 2, 3]), "expected tuple of 2, got list"),
    (uuid.UUID, msgpack.packb(bytes(15)), "expected UUID, got bytes"),
    (Ref[P], msgpack.packb(["x", 1]), "expected ref, got list"),
    (int | A | B, msgpack.packb(["C", {}]), "unknown alternative C"),
    (int | A | B, msgpack.packb({}), "map is not an alternative of the union"),
    (P, msgpack.packb(["P", {1: 2}]), "expected str, got int"),
    (int, b"", "the payload ends in the middle of a value"),
    (int, b"\x01\x02", "the payload holds more than one value"),
    (Color, msgpack.packb("blue"), "Color has no member blue"),
    (str, b"\xa1\xff", "a string is not UTF-8"),
    (int, b"\xc1", "msgpack marker 0xc1 is not a value of this library"),
]


@pytest.mark.parametrize(("annotation", "data", "text"), READ_REFUSALS)
def test_payloads_a_schema_refuses_to_read(annotation, data, text):
    with pytest.raises(SchemaError) as raised:
        decode(annotation, data)
    assert str(raised.value) == text


def test_lenient_reads():
    assert decode(int, b"\xc3") is True
    assert decode(float, msgpack.packb(3)) == 3.0 and decode(float, b"\xc3") == 1.0
    assert decode(float, bytes.fromhex("ca3fc00000")) == 1.5
    assert decode(P, msgpack.packb(["P", {"y": [1, {}], "x": 1, "x ": 0}])) == P(1)
    assert decode(P, b"\x92\xa1P\x82\xa1x\x01\xa1x\x02") == P(2)
    assert decode(B, msgpack.packb(["B", {}])) == B()
    assert decode(int | A | B, msgpack.packb(["B", {}])) == B()
    assert decode(dt.date, b"\x00") == dt.date(1970, 1, 1)


@dataclass(frozen=True)
class Inner:
    count: int


@dataclass(frozen=True)
class Outer:
    inner: Inner


def test_nested_failures_name_their_fields():
    with pytest.raises(SchemaError, match=r"^inner: count: expected int, got str$"):
        encode(Outer, Outer(Inner("x")))
    with pytest.raises(SchemaError, match=r"^inner: count: expected int, got str$"):
        decode(Outer, msgpack.packb(["Outer", {"inner": {"count": "x"}}]))


class Flags(enum.Flag):
    a = 1


class Empty(enum.Enum):
    pass


@dataclass
class Loose:
    x: int


@dataclass(frozen=True)
class Line:
    p: Loose


@dataclass(frozen=True)
class Computed:
    a: int
    total: int = field(init=False, default=0)


@dataclass(frozen=True)
class Later:
    x: "Undefined"  # noqa: F821 - never defined


def event_class():
    @dataclass(frozen=True)
    class Event:
        pass

    return Event


Event1, Event2 = event_class(), event_class()


type AB = A | B
type Loop = Loop
type J = int | tuple[J, ...]


COMPILE_REFUSALS = [
    (dict[str, int], "dict[str, int] is not supported; use Mapping[str, int]"),
    (set, "set is not supported; use frozenset[T]"),
    (list[int], "list[int] is not supported; use tuple[int, ...]"),
    (Flags, "Flags is not supported; use a frozenset of an Enum"),
    (frozenset[Flags], "Flags is not supported; use a frozenset of an Enum"),
    (Empty, "Empty is not supported"),
    (object, "object is not supported"),
    (frozenset, "frozenset is not supported"),
    (Literal[None], "typing.Literal[None] is not supported; use literals of str, int or bool"),
    (Loose, "Loose is not supported; use @dataclass(frozen=True)"),
    (Line, "Line.p: Loose is not supported; use @dataclass(frozen=True)"),
    (Later, "Later: name 'Undefined' is not defined"),
    (Computed, "Computed: Computed.total is not supported: a field with init=False could not be given its value "
               "when read back"),
    (A | tuple[int, ...], "A | tuple[int, ...] is ambiguous: tuple[int, ...] and the dataclasses have the same "
                          "structure"),
    (str | Color, "str | Color is ambiguous: str and Color have the same structure"),
    (Literal["a"] | Literal["b"], "typing.Literal['a'] | typing.Literal['b'] is ambiguous: typing.Literal['a'] and "
                                  "typing.Literal['b'] have the same structure"),
    (Event1 | Event2, "event_class.<locals>.Event | event_class.<locals>.Event is ambiguous: two dataclasses named "
                      "event_class.<locals>.Event"),
    (Annotated[bytes, Opaque(encode=bytes, decode=bytes)] | bytes,
     "bytes | bytes is ambiguous: bytes and bytes have the same structure"),
    (Loop, "a recursive type refers to itself outside of a container or dataclass"),
    (Mapping[str], "Mapping[str] is not supported"),
    (frozenset[int, str], "frozenset[int, str] is not supported"),
    (typing.List[int], "list[int] is not supported; use tuple[int, ...]"),
    (typing.Dict, "dict[] is not supported; use Mapping[K, V]"),
    (Optional[dict[str, int]], "dict[str, int] is not supported; use Mapping[str, int]"),
]


@pytest.mark.parametrize(("annotation", "text"), COMPILE_REFUSALS)
def test_annotations_a_schema_refuses(annotation, text):
    with pytest.raises(SchemaError) as raised:
        system._schema(annotation)
    assert str(raised.value) == text


@dataclass(frozen=True)
class Box[T]:
    item: T


def test_unbound_type_variables():
    with pytest.raises(SchemaError, match=r"^Box\.item: T has no value$"):
        system._schema(Box)
    assert roundtrip(Box[int], Box(3)) == Box(3)


def test_generic_bindings_through_bases():
    @dataclass(frozen=True)
    class IntBox(Box[int]):
        pass

    @dataclass(frozen=True)
    class Pair[U](Box[tuple[U, U]]):
        pass

    assert roundtrip(IntBox, IntBox(1)) == IntBox(1)
    with pytest.raises(SchemaError, match="expected int, got str"):
        encode(IntBox, IntBox("x"))
    assert roundtrip(Pair[str], Pair(("a", "b"))) == Pair(("a", "b"))
    with pytest.raises(SchemaError, match="expected tuple of 2"):
        encode(Pair[str], Pair(("a",)))


def test_aliases_flatten_into_unions():
    assert roundtrip(AB | None, B(1)) == B(1)
    assert roundtrip(AB | None, None) is None
    assert roundtrip(J, (1, (2, (3,)))) == (1, (2, (3,)))


def test_non_init_fields_with_post_init_are_refused_not_lost():
    # Reading back a value never gives a different one than was written.
    with pytest.raises(SchemaError):
        system._schema(Computed)


@dataclass(frozen=True)
class Node:
    value: int
    next: "Node | None" = None


def test_deep_values_raise_instead_of_crashing():
    head = None
    for i in range(100_000):
        head = Node(i, head)
    with pytest.raises(RecursionError):
        encode(Node, head)
    deep = b"\x91" * 1_000_000 + b"\x01"
    with pytest.raises(RecursionError):
        decode(J, deep)
    nested = b"\x92\xa4Node\x81\xa4next" * 100_000
    with pytest.raises(RecursionError):
        decode(Node, nested)
    # A reasonable depth is fine.
    head = None
    for i in range(200):
        head = Node(i, head)
    assert roundtrip(Node, head) == head


def test_canonical_order_of_sets_and_mappings():
    assert encode(frozenset[str], frozenset({"b", "a"})).hex() == "92a161a162"
    assert encode(Mapping[str, int], {"b": 1, "a": 2}).hex() == "9292a1610292a16201"
    assert encode(Mapping[int, int], {300: 0, 1: 0}) == msgpack.packb([[1, 0], [300, 0]])


def test_system_keywords_are_checked():
    with pytest.raises(ValueError, match=r"^idle_after is -1 day, 23:59:59, which is negative$"):
        ActorSystem(idle_after=dt.timedelta(seconds=-1))
    ActorSystem(1, 2, idle_after=dt.timedelta(0), cluster=None)

    class NoSave:
        def load(self): ...

        save = 3

        def drop(self): ...

    with pytest.raises(TypeError, match=r"which has no save method to call$"):
        ActorSystem(store=NoSave())
    with pytest.raises(TypeError):
        ActorSystem(unknown=1)


def test_hook_arguments_are_checked():
    with pytest.raises(TypeError, match="schema"):
        system._encode(int, 1)
    with pytest.raises(TypeError, match="data"):
        system._decode(system._schema(int), "x")
    alias = ActorSystem[int, str]
    assert alias.__origin__ is ActorSystem and alias.__args__ == (int, str)
    assert Ref[int].__origin__ is Ref


@pytest.mark.parametrize("annotation", [int | str, int | None, int | bytes | None, Optional[int]])
def test_a_bool_an_int_union_writes_reads_back(annotation):
    for value in (True, False):
        data = encode(annotation, value)
        assert data == msgpack.packb(value)
        assert decode(annotation, data) is value


def test_a_schema_held_by_its_own_class_is_collected():
    import gc
    import weakref

    def compiled():
        @dataclass(frozen=True)
        class Held:
            x: int

        Held.schema = system._schema(Held)
        Held.ref = decode(Ref[Held], msgpack.packb(["e", "a", "k"]))
        return weakref.ref(Held)

    held = compiled()
    gc.collect()
    assert held() is None


def test_a_system_subclass_takes_arguments_of_its_own():
    class Named(ActorSystem):
        def __init__(self, name, **keywords):
            self.name = name

    named = Named("n", idle_after=dt.timedelta(seconds=1))
    assert type(named) is Named and named.name == "n"
    assert named._decode(named._schema(int), b"\x05") == 5
    with pytest.raises(TypeError):
        Named("n", unknown=1)

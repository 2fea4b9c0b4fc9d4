"""Writes and reads a typical message and a state of a few KiB with a tavox schema and with msgspec,
and prints tavox's times as a ratio to msgspec's on the same values."""

from __future__ import annotations

import datetime as dt
import time
from collections.abc import Mapping
from dataclasses import dataclass

import msgspec

from tavox import ActorSystem


@dataclass(frozen=True)
class Item:
    sku: str
    quantity: int
    price: float


@dataclass(frozen=True)
class Order:
    id: int
    customer: str
    email: str
    street: str
    city: str
    country: str
    placed: dt.datetime
    total: float
    paid: bool
    priority: int
    note: str
    items: tuple[Item, ...]


@dataclass(frozen=True)
class Account:
    owner: str
    balance: int
    history: tuple[int, ...]
    labels: Mapping[str, str]
    orders: tuple[Order, ...]


def order(i: int) -> Order:
    return Order(
        id=i,
        customer=f"customer {i}",
        email=f"c{i}@example.com",
        street="1 Long Road",
        city="Springfield",
        country="NL",
        placed=dt.datetime(2024, 5, 1, 12, 30, i % 60, tzinfo=dt.UTC),
        total=99.5 + i,
        paid=i % 2 == 0,
        priority=i % 5,
        note="leave at the door",
        items=tuple(Item(f"sku-{k}", k, 1.25 * k) for k in range(3)),
    )


def ratio(ours, theirs, rounds: int = 21, number: int = 1000) -> tuple[float, float]:
    """The best time of each, measured in alternating rounds so that both see the same machine load."""
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        for fn, slot in ((ours, 0), (theirs, 1)):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            elapsed = (time.perf_counter() - start) / number
            if slot == 0:
                best_ours = min(best_ours, elapsed)
            else:
                best_theirs = min(best_theirs, elapsed)
    return best_ours, best_theirs


def compare(name: str, annotation, value) -> None:
    system = ActorSystem()
    schema = system._schema(annotation)
    data = system._encode(schema, value)
    assert system._decode(schema, data) == value

    encoder = msgspec.msgpack.Encoder()
    decoder = msgspec.msgpack.Decoder(annotation)
    spec = encoder.encode(value)
    assert decoder.decode(spec) == value

    write, spec_write = ratio(lambda: system._encode(schema, value), lambda: encoder.encode(value))
    read, spec_read = ratio(lambda: system._decode(schema, data), lambda: decoder.decode(spec))
    print(
        f"schema {name} ({len(data)} bytes): write {write * 1e6:.2f} us = {write / spec_write:.2f}x msgspec, "
        f"read {read * 1e6:.2f} us = {read / spec_read:.2f}x msgspec"
    )


def main() -> None:
    compare("message", Order, order(7))
    state = Account(
        owner="someone",
        balance=10_000,
        history=tuple(range(-50, 250)),
        labels={f"label{i}": f"value {i}" for i in range(20)},
        orders=tuple(order(i) for i in range(8)),
    )
    compare("state", Account, state)


if __name__ == "__main__":
    main()

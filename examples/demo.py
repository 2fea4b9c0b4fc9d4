"""A first look at tavox: typed messages written to msgpack and read back.

Messages, replies and states are frozen dataclasses and other typed values; a
schema compiled once from their type hints writes them as msgpack bytes (what
travels between nodes and what the stores keep) and reads them back.
"""

from __future__ import annotations

import datetime as dt
import enum
import uuid
from dataclasses import dataclass
from decimal import Decimal
from typing import Literal

import tavox


class Side(enum.Enum):
    buy = "buy"
    sell = "sell"


@dataclass(frozen=True)
class Fill:
    price: Decimal
    quantity: int


@dataclass(frozen=True)
class Order:
    id: uuid.UUID
    side: Side
    at: dt.datetime
    fills: tuple[Fill, ...]
    venue: Literal["lit", "dark"] = "lit"
    note: str | None = None


@dataclass(frozen=True)
class Cancel:
    id: uuid.UUID


def main() -> None:
    system = tavox.ActorSystem()
    schema = system._schema(Order | Cancel)
    values = [
        Order(
            id=uuid.UUID(int=7),
            side=Side.buy,
            at=dt.datetime(2026, 12, 14, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=1))),
            fills=(Fill(Decimal("101.25"), 10), Fill(Decimal("101.5"), 5)),
        ),
        Cancel(id=uuid.UUID(int=7)),
    ]
    for value in values:
        data = system._encode(schema, value)
        back = system._decode(schema, data)
        print(f"{type(value).__name__}: {len(data)} bytes  {data.hex(' ')}")
        print(f"  read back equal: {back == value}")
        assert back == value

    try:
        system._encode(schema, Fill(Decimal(1), 2))
    except tavox.SchemaError as error:
        print(f"a value the schema does not take: {error}")


if __name__ == "__main__":
    main()

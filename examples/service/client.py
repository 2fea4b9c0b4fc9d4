"""The example service's client: `python client.py STEP RUN SEED [SEED ...]`.

A `Client` joins no membership and owns no key: it learns the members from its seeds and sends each
message to the node that owns its key. STEP is what it does (order, short or count); RUN names this run's
orders, so that a run of the example never meets the orders of an earlier one.

It counts the orders it placed in a `Counter` of `tavox.collections`, beside the stock: the stock is a
`durable=` type, kept in the database, and comes back after the whole cluster restarts; the counter, like
every collection, is kept by its replicas alone: it outlives one node's restart, not the whole cluster's.
"""

from __future__ import annotations

import asyncio
import sys

from tavox import Client
from tavox.collections import Counter

from stock import Level, Receive, Reserve, Reserved, Short, stock

PRODUCTS = ("widget", "gadget", "gizmo")


def said(answer: Reserved | Short) -> str:
    match answer:
        case Reserved(_, left):
            return f"reserved, {left} left"
        case Short(_, wanted, left):
            return f"wants {wanted}, only {left} in stock: nothing taken"


async def main(step: str, run: str, seeds: list[str]) -> None:
    async with Client(seeds=seeds, name="shop") as shop:
        placed = Counter(shop, f"orders-{run}")
        for product in PRODUCTS:
            ref = shop.ref(stock, product)
            if step == "order":
                level = await ref.ask(Receive(10))
                order = Reserve(f"{run}-{product}-1", 4)
                first, again = await ref.ask(order), await ref.ask(order)  # asked twice, taken once
                await placed.add()
                print(f"  {product}: received 10, {level} in stock; order 1 of 4 {said(first)}; "
                      f"asked again: {said(again)}")
            elif step == "short":
                print(f"  {product}: order 2 of 1000 {said(await ref.ask(Reserve(f'{run}-{product}-2', 1000)))}")
            else:
                print(f"  {product}: {await ref.ask(Level())} in stock")
        counted = await placed.get()
        if step == "order":
            print(f"  orders counted (a Counter, kept by its replicas): {counted}")
        elif step == "short":
            print(f"  orders counted, kept through node 2's restart: {counted}")
        else:
            print(f"  orders counted after the whole cluster restarted: {counted} (a collection is not kept in the "
                  "database: its replicas were all restarted)")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))

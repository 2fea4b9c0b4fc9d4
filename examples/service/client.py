"""The example service's client: `python client.py STEP RUN SEED [SEED ...]`.

A `Client` joins no membership and owns no key: it learns the members from its seeds and sends each
message to the node that owns its key. STEP is what it does (order, short or count); RUN names this run's
orders, so that a run of the example never meets the orders of an earlier one.
"""

from __future__ import annotations

import asyncio
import sys

from tavox import Client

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
        for product in PRODUCTS:
            ref = shop.ref(stock, product)
            if step == "order":
                level = await ref.ask(Receive(10))
                order = Reserve(f"{run}-{product}-1", 4)
                first, again = await ref.ask(order), await ref.ask(order)  # asked twice, taken once
                print(f"  {product}: received 10, {level} in stock; order 1 of 4 {said(first)}; "
                      f"asked again: {said(again)}")
            elif step == "short":
                print(f"  {product}: order 2 of 1000 {said(await ref.ask(Reserve(f'{run}-{product}-2', 1000)))}")
            else:
                print(f"  {product}: {await ref.ask(Level())} in stock")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))

"""A first look at tavox: bank accounts as actors that transfer money by asking each other.

Each account is a key of the actor type `account`. Its body reads messages from its inbox and keeps its
balance as state; a transfer asks the receiving account to deposit before it debits itself, so money is
never created or lost. An account idles out when nobody writes to it for a while, and its balance comes
back when the next message activates it again.
"""

from __future__ import annotations

import asyncio
import logging
import sys
from dataclasses import dataclass
from datetime import timedelta

from tavox import ActorFailed, ActorSystem, Context, Ref, actor, nobody


@dataclass(frozen=True)
class Deposit:
    amount: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Transfer:
    amount: int
    to: Ref[Deposit | Transfer | Balance]
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Balance:
    reply_to: Ref[int] = nobody()


@actor(initial=0, idle_after=timedelta(milliseconds=200))
async def account(ctx: Context[int, Deposit | Transfer | Balance]) -> None:
    async for msg in ctx.inbox:
        match msg:
            case Deposit(amount):
                msg.reply_to.tell(await ctx.state.update(lambda balance: balance + amount))
            case Transfer(amount, to) if amount > ctx.state.value:
                raise ValueError(f"{ctx.key} has {ctx.state.value}, not {amount}")
            case Transfer(amount, to):
                await to.ask(Deposit(amount))
                await ctx.state.set(ctx.state.value - amount)
                msg.reply_to.tell(ctx.state.value)
            case Balance():
                msg.reply_to.tell(ctx.state.value)


async def main() -> None:
    async with ActorSystem() as bank:
        alice, bob = bank.ref(account, "alice"), bank.ref(account, "bob")
        print("alice deposits 100:", await alice.ask(Deposit(100)))
        print("alice sends bob 30, and has", await alice.ask(Transfer(30, bob)))
        try:
            await bob.ask(Transfer(50, alice))
        except ActorFailed as failure:
            print("bob cannot send 50:", failure.message)
        print("active now:", [a.key for a in bank.activations()])
        await asyncio.sleep(0.5)
        print("after a quiet while:", [a.key for a in bank.activations()])
        print("balances, from the kept state:", await alice.ask(Balance()), await bob.ask(Balance()))


if __name__ == "__main__":
    # The default observer logs failures that nobody awaits, such as bob's, as warnings.
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="  (log) %(message)s")
    asyncio.run(main())

"""A first look at tavox: bank accounts as actors that transfer money by asking each other.

Each account is a key of the actor type `account`. Its body reads messages from its inbox and keeps its
balance as state; a transfer asks the receiving account to deposit before it debits itself, so money is
never created or lost. An account idles out when nobody writes to it for a while, and its balance comes
back when the next message activates it again.

The accounts are durable: every confirmed balance is also written to a SQLite database, so a second
system started on the same file finds them. And each account pays itself interest on a schedule, which
it keeps with its balance: the schedule comes back with the account, and wakes it when it is due.

Then `cluster_demo.py` runs the same accounts on a cluster of three nodes, and one of them leaves.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import tempfile
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from tavox import SQL, ActorFailed, ActorSystem, Context, Ref, actor, nobody


@dataclass(frozen=True)
class Deposit:
    amount: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Transfer:
    amount: int
    to: Ref[Deposit | Transfer | Balance | Interest | Save]
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Balance:
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Save:
    """Start paying interest: `percent` of the balance every `every`."""

    percent: int
    every: timedelta
    reply_to: Ref[str] = nobody()


@dataclass(frozen=True)
class Interest:
    percent: int


@actor(initial=0, idle_after=timedelta(milliseconds=200), durable="write")
async def account(ctx: Context[int, Deposit | Transfer | Balance | Save | Interest]) -> None:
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
            case Save(percent, every):
                schedule = await ctx.schedule("interest", every, every, Interest(percent))
                msg.reply_to.tell(f"{percent}% every {schedule.interval.total_seconds():g} s")
            case Interest(percent):
                await ctx.state.update(lambda balance: balance + balance * percent // 100)


async def main(database: Path) -> None:
    async with SQL(f"sqlite://{database}?mode=rwc") as store:
        async with ActorSystem(store=store) as bank:
            alice, bob = bank.ref(account, "alice"), bank.ref(account, "bob")
            print("alice deposits 100:", await alice.ask(Deposit(100)))
            print("alice sends bob 30, and has", await alice.ask(Transfer(30, bob)))
            try:
                await bob.ask(Transfer(50, alice))
            except ActorFailed as failure:
                print("bob cannot send 50:", failure.message)
            print("bob saves:", await bob.ask(Save(10, timedelta(milliseconds=300))))
            print("active now:", [a.key for a in bank.activations()])
            await asyncio.sleep(0.5)
            # alice idled out; bob's schedule keeps him active, and pays him.
            print("after a quiet while:", [a.key for a in bank.activations()])
            print("balances, from the kept state:", await alice.ask(Balance()), await bob.ask(Balance()))

        # A new system on the same database: the accounts, and bob's schedule, come back from it.
        async with ActorSystem(store=store) as bank:
            alice, bob = bank.ref(account, "alice"), bank.ref(account, "bob")
            print("after a restart:", await alice.ask(Balance()), await bob.ask(Balance()))
            await asyncio.sleep(0.35)
            print("bob's interest goes on:", await bob.ask(Balance()))


if __name__ == "__main__":
    # The default observer logs failures that nobody awaits, such as bob's, as warnings.
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="  (log) %(message)s")
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(main(Path(folder) / "bank.db"))
    # And the same bank on a cluster of three nodes: examples/cluster_demo.py.
    import cluster_demo

    print("\nOn a cluster of three nodes:")
    with tempfile.TemporaryDirectory() as folder:
        asyncio.run(cluster_demo.main(Path(folder) / "bank.db"))

"""A first look at tavox: bank accounts as actors that transfer money by asking each other.

Each account is a key of the actor type `account`. Its body reads messages from its inbox and keeps its
balance as state; a transfer asks the receiving account to deposit before it debits itself, so money is
never created or lost, and a transfer of more than the balance is answered with a value that says so (a
body that raised instead would restart, with backoff, and its asker would get `ActorFailed`). An account
idles out when nobody writes to it for a while, and its balance comes back when the next message
activates it again.

The accounts are durable: every confirmed balance is also written to a SQLite database, so a second
system started on the same file finds them. The database stays in examples/state/ between runs: run
the demo again and the balances of the last run come back. And each account pays itself interest on a
schedule, which it keeps with its balance: the schedule comes back with the account, and wakes it when
it is due.

Then `cluster_demo.py` runs the same accounts on a cluster of three nodes, and one of them leaves.
"""

from __future__ import annotations

import asyncio
import logging
import sys
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from tavox import SQL, ActorSystem, Context, Ref, actor, nobody

# Where the demo keeps its databases, so that a second run finds the first one's state (git-ignored).
STATE = Path(__file__).resolve().parent / "state"


@dataclass(frozen=True)
class Deposit:
    amount: int
    reply_to: Ref[int] = nobody()


@dataclass(frozen=True)
class Insufficient:
    """The answer to a transfer of more than the balance: nothing moved."""

    balance: int
    wanted: int


@dataclass(frozen=True)
class Transfer:
    amount: int
    to: Ref[Deposit | Transfer | Balance | Interest | Save]
    reply_to: Ref[int | Insufficient] = nobody()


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
                # A refusal is an answer: raising would restart the body and leave the asker an ActorFailed.
                msg.reply_to.tell(Insufficient(ctx.state.value, amount))
            case Transfer(amount, to):
                await to.ask(Deposit(amount))
                await ctx.state.set(ctx.state.value - amount)
                msg.reply_to.tell(ctx.state.value)
            case Balance():
                msg.reply_to.tell(ctx.state.value)
            case Save(percent, every):
                await ctx.schedule("interest", every, every, Interest(percent))
                msg.reply_to.tell(f"{percent}% every {every.total_seconds():g} s")
            case Interest(percent):
                await ctx.state.update(lambda balance: balance + balance * percent // 100)


async def main(database: Path) -> None:
    async with SQL(f"sqlite://{database}?mode=rwc") as store:
        async with ActorSystem(store=store) as bank:
            alice, bob = bank.ref(account, "alice"), bank.ref(account, "bob")
            kept = await alice.ask(Balance()), await bob.ask(Balance())
            if kept == (0, 0):
                print("a new bank in", database, "(run the demo again: the balances come back)")
            else:
                print("balances kept from the last run of the demo:", *kept)
            print("alice deposits 100:", await alice.ask(Deposit(100)))
            print("alice sends bob 30, and has", await alice.ask(Transfer(30, bob)))
            too_much = await bob.ask(Balance()) + 20
            match await bob.ask(Transfer(too_much, alice)):
                case Insufficient(balance, wanted):
                    print(f"bob cannot send {wanted}: he has {balance}")
                case balance:
                    print(f"bob sent {too_much}, and has {balance}")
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
    # The default observer logs failures that nobody awaits as warnings: this demo should print none.
    logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="  (log) %(levelname)s %(message)s")
    # `demo.py --state DIR` keeps the databases in DIR instead.
    state = Path(sys.argv[sys.argv.index("--state") + 1]) if "--state" in sys.argv else STATE
    state.mkdir(exist_ok=True)
    asyncio.run(main(state / "bank.db"))
    # And the same bank on a cluster of three nodes: examples/cluster_demo.py.
    import cluster_demo

    print("\nOn a cluster of three nodes:")
    asyncio.run(cluster_demo.main(state / "cluster-bank.db"))

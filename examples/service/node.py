"""One node of the example service: `python node.py [--log LEVEL] DATABASE_URL [SEED ...]`.

It keeps the durable state of its keys in the database every node of the cluster shares, joins the cluster
through the seeds (none: it starts the cluster), prints the address it listens on, and serves until SIGTERM
or SIGINT, when it leaves gracefully: its keys move to the other nodes before it ends.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import signal

from tavox import SQL, ActorSystem, Cluster

import stock  # noqa: F401  (a node imports the modules of the types it hosts)


async def main(database: str, seeds: list[str]) -> None:
    async with SQL(database) as store, ActorSystem(
        store=store, cluster=Cluster(bind="127.0.0.1:0", seeds=seeds, name="shop")
    ) as node:
        print(node.node.address, flush=True)
        stop = asyncio.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(signum, stop.set)
        await stop.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="One node of the example service.")
    parser.add_argument("--log", default="INFO", help="the level of the log lines written (default INFO)")
    parser.add_argument("database", help="the URL of the database the cluster shares")
    parser.add_argument("seeds", nargs="*", help="host:port of nodes to join through")
    args = parser.parse_args()
    # The logger "tavox" writes what the default observer reports: members, keys moving, failures.
    logging.basicConfig(level=args.log.upper(), format="%(levelname)s %(message)s")
    asyncio.run(main(args.database, args.seeds))

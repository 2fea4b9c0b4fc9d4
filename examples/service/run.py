"""The example service on one machine: three node processes and a client process, one shared database.

    python examples/service/run.py [-v] [--state DIR]     (make demo runs it after the bank demos; make service)

The nodes keep the stock of each product in one SQLite file that all of them share (examples/state/shop.db):
every node of a cluster must keep its durable types in the same database, because a key's owner changes as
nodes come and go, and its record is looked up in the database of whichever node owns it then. On several
machines the nodes share a PostgreSQL or MariaDB database instead (`SQL("postgres://...")`).

It starts the cluster, runs the client, restarts one node (a graceful leave hands its keys to the others),
runs the client again, then restarts the whole cluster: the stock, a durable type, comes back from the
database, and the client's count of its orders, a collection kept by its replicas alone, starts again at 0. The nodes'
warnings are shown with their node's number (with -v, their INFO lines too: members and keys moving), and
it fails if there was one.
"""

from __future__ import annotations

import argparse
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path
from typing import IO

HERE = Path(__file__).resolve().parent
ARGS = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ARGS.add_argument("-v", dest="verbose", action="store_true", help="show the nodes' INFO lines too")
ARGS.add_argument("--state", type=Path, default=HERE.parent / "state", help="the folder of the database")
OPTIONS = ARGS.parse_args()
STATE: Path = OPTIONS.state
DATABASE = f"sqlite://{STATE.resolve() / 'shop.db'}?mode=rwc"
VERBOSE: bool = OPTIONS.verbose


class Node:
    """One node process; its log lines are printed as they come, and its warnings counted."""

    def __init__(self, number: int, seeds: list[str]) -> None:
        self.number = number
        self.warnings: list[str] = []
        log = "INFO" if VERBOSE else "WARNING"
        self.process = subprocess.Popen([sys.executable, str(HERE / "node.py"), "--log", log, DATABASE, *seeds],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.process.stdout and self.process.stderr
        self.logs = threading.Thread(target=self._log, args=(self.process.stderr,), daemon=True)
        self.logs.start()
        self.address = self.process.stdout.readline().strip()  # once it joined
        if not self.address:
            self.process.wait()
            raise SystemExit(f"node {number} ended before it joined")

    def _log(self, stream: IO[str]) -> None:
        for line in stream:
            print(f"    [node {self.number}] {line}", end="", flush=True)
            if not line.startswith(("INFO ", "DEBUG ")):
                self.warnings.append(line)

    def stop(self) -> None:
        """SIGTERM: the node leaves gracefully and ends."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        self.logs.join()


RUN = uuid.uuid4().hex[:8]


def client(step: str, nodes: list[Node]) -> None:
    subprocess.run([sys.executable, str(HERE / "client.py"), step, RUN, *(n.address for n in nodes)], check=True)


def main() -> int:
    STATE.mkdir(exist_ok=True)
    nodes: list[Node] = []
    gone: list[Node] = []
    try:
        print("three node processes, one shared database:", DATABASE)
        for number in (1, 2, 3):
            nodes.append(Node(number, [n.address for n in nodes]))
        print("a client process orders:")
        client("order", nodes)

        print("node 2 restarts: it leaves, its keys move to nodes 1 and 3, and it joins again")
        second = nodes.pop(1)
        second.stop()
        gone.append(second)
        nodes.insert(1, Node(2, [n.address for n in nodes]))
        print("a client orders more than there is: the answer says so, and nothing is taken")
        client("short", nodes)

        print("the whole cluster restarts: the stock comes back from the database, the count of orders does not")
        while nodes:
            gone.append(nodes.pop())
            gone[-1].stop()
        for number in (1, 2, 3):
            nodes.append(Node(number, [n.address for n in nodes]))
        client("count", nodes)
    finally:
        while nodes:
            gone.append(nodes.pop())
            gone[-1].stop()
    warnings = [w for n in gone for w in n.warnings]
    if warnings:
        print(f"the nodes logged {len(warnings)} warnings", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Clusters of real processes on 127.0.0.1 for the tests: each node is a Python process running
`cluster_node.py`, listening on a free port it binds itself; the test talks to each node over its
stdin and stdout, and to the cluster through a `Client` of its own.

Every process started here is ended when the `Processes` block ends, whatever happens: killed
(continued first when it was paused) and reaped. A process whose test process dies ends too: it reads the
end of its stdin, and the kernel kills it when its parent goes (PR_SET_PDEATHSIG).

Nothing here measures time: each wait polls a condition until a generous limit, so a loaded machine
makes a test slower, never red.
"""

from __future__ import annotations

import asyncio
import ctypes
import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Awaitable, Callable, Iterable
from pathlib import Path
from typing import Any, TypeVar

HERE = Path(__file__).parent
NODE = HERE / "cluster_node.py"

# Generous: a loaded machine may take this long for anything at all.
LIMIT = 120.0

T = TypeVar("T")


def _die_with_parent() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def nobody_listens() -> str:
    """An address of 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


class NodeFailed(AssertionError):
    pass


class Node:
    """One node process: its address once it joined, the observer events it wrote, and its answers."""

    _ids = itertools.count()

    def __init__(self, processes: Processes, index: int, config: dict[str, Any]) -> None:
        self.processes = processes
        self.index = index
        self.config = config
        self.log = processes.folder / f"node-{index}-{int(time.monotonic() * 1000)}.log"
        self.address: str | None = None
        self.incarnation: str | None = None
        self.refused: str | None = None
        self.left = False
        self.paused = False
        self.events: list[dict[str, Any]] = []
        self.logs: list[str] = []
        self._answers: dict[int, dict[str, Any]] = {}
        self._lock = threading.Lock()
        self._errors = open(self.log, "wb")
        self.process = subprocess.Popen(
            [sys.executable, str(NODE), json.dumps(config)],
            cwd=HERE,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self._errors,
            preexec_fn=_die_with_parent,
            start_new_session=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __repr__(self) -> str:
        return f"node {self.index} ({self.address}, pid {self.process.pid})"

    def _read(self) -> None:
        assert self.process.stdout is not None
        for raw in self.process.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            with self._lock:
                if "id" in line:
                    self._answers[line["id"]] = line
                elif "event" in line:
                    self.events.append({**line, "at": time.monotonic()})
                elif "log" in line:
                    self.logs.append(line["message"])
                elif "ready" in line:
                    self.address, self.incarnation = line["ready"], line["incarnation"]
                elif "refused" in line:
                    self.refused = line["refused"]
                elif "left" in line:
                    self.left = True

    @property
    def alive(self) -> bool:
        return self.process.poll() is None

    def output(self) -> str:
        if not self._errors.closed:
            self._errors.flush()
        return self.log.read_text(errors="replace")[-4000:]

    async def ready(self, limit: float = LIMIT) -> Node:
        """Waits until the node joined; fails with its output when it ended or was refused first."""
        await self.processes.until(lambda: self.address is not None or self.refused or not self.alive,
                                   f"{self} joined", limit)
        if self.address is None:
            raise NodeFailed(f"{self} did not join: {self.refused or 'it ended'}\n{self.output()}")
        return self

    async def turned_away(self, seeds: Iterable[str], reason: str = "", limit: float = LIMIT) -> list[str]:
        """Waits until the node logged why a connection to one of `seeds` broke (with `reason` in it), and gives
        those lines; fails when it joined, was refused or ended first. Its start goes on trying."""
        seeds = list(seeds)

        def lines() -> list[str]:
            with self._lock:
                return [m for m in self.logs
                        if reason in m and any(m.startswith(f"could not connect to {s}: ") for s in seeds)]

        await self.processes.until(lambda: self.address is not None or self.refused or not self.alive or lines(),
                                   f"{self} logged a broken connection", limit)
        if self.address is not None or self.refused or not self.alive:
            raise NodeFailed(f"{self} was not kept out: " + (f"it joined as {self.address}" if self.address
                                                             else self.refused or f"it ended\n{self.output()}"))
        return lines()

    async def call(self, op: str, limit: float = LIMIT, **args: Any) -> Any:
        """The node's answer to one command; a failure it reports is raised as NodeFailed with its text."""
        ident = next(self._ids)
        self._send({"id": ident, "op": op, **args})
        await self.processes.until(lambda: ident in self._answers or not self.alive, f"{self} answers {op}", limit)
        with self._lock:
            answer = self._answers.pop(ident, None)
        if answer is None:
            raise NodeFailed(f"{self} ended before it answered {op}\n{self.output()}")
        if "error" in answer:
            raise NodeFailed(answer["error"])
        return answer["ok"]

    def _send(self, line: dict[str, Any]) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write((json.dumps(line) + "\n").encode())
        self.process.stdin.flush()

    def seen(self, event: str, **fields: Any) -> list[dict[str, Any]]:
        with self._lock:
            return [e for e in self.events if e["event"] == event and all(e.get(k) == v for k, v in fields.items())]

    async def leave(self, limit: float = LIMIT) -> None:
        """Leaves gracefully and waits until the process ended on its own."""
        self._send({"op": "leave"})
        await self.processes.until(lambda: not self.alive, f"{self} left", limit)
        if self.process.returncode != 0:
            raise NodeFailed(f"{self} ended with {self.process.returncode}\n{self.output()}")

    def kill(self) -> None:
        """SIGKILL, and the process is reaped."""
        self.cont()
        if self.alive:
            self.process.kill()
        self.process.wait()
        self._errors.close()

    def stop(self) -> None:
        self.process.send_signal(signal.SIGSTOP)
        self.paused = True

    def cont(self) -> None:
        if self.paused and self.alive:
            self.process.send_signal(signal.SIGCONT)
        self.paused = False


class Processes:
    """`async with Processes(folder, **config) as cluster:` — nodes started with `start`, each given
    `config` (settings of `cluster_node.py`), every one ended when the block ends."""

    def __init__(self, folder: Path, **config: Any) -> None:
        self.folder = folder
        self.config = config
        self.nodes: list[Node] = []

    async def __aenter__(self) -> Processes:
        return self

    async def __aexit__(self, *exc: object) -> None:
        for node in self.nodes:
            node.kill()
        if exc[0] is not None:
            for node in self.nodes:
                sys.stderr.write(f"--- output of {node}:\n{node.output()}\n")

    def live(self) -> list[Node]:
        return [n for n in self.nodes if n.alive and n.address and not n.paused and not n.left]

    def spawn(self, seeds: Iterable[str] | None = None, **config: Any) -> Node:
        """Starts one node process, with the addresses of the live nodes as its seeds unless given."""
        seeds = list(seeds) if seeds is not None else [n.address for n in self.live()]
        node = Node(self, len(self.nodes), {**self.config, "seeds": seeds, **config})
        self.nodes.append(node)
        return node

    async def start(self, count: int, **config: Any) -> list[Node]:
        """`count` nodes, each joining through the ones before it, and waits until all agree."""
        started = []
        for _ in range(count):
            started.append(await self.spawn(**config).ready())
        await self.converged()
        return started

    async def restart(self, node: Node) -> Node:
        """A new process in place of `node` (killed first): a new node, on a new port."""
        node.kill()
        return await self.spawn(**{k: v for k, v in node.config.items() if k != "seeds"}).ready()

    async def until(self, condition: Callable[[], bool], what: str, limit: float = LIMIT) -> None:
        deadline = time.monotonic() + limit
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError(f"waited {limit:.0f} s for: {what}")
            await asyncio.sleep(0.05)

    async def eventually(self, check: Callable[[], Awaitable[T]], what: str, limit: float = LIMIT) -> T:
        """Retries `check` until it returns without raising AssertionError or a node failure."""
        deadline = time.monotonic() + limit
        while True:
            try:
                return await check()
            except (AssertionError, NodeFailed, TimeoutError) as e:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"waited {limit:.0f} s for: {what}; last: {e}") from e
            await asyncio.sleep(0.2)

    async def converged(self, nodes: list[Node] | None = None, limit: float = LIMIT) -> set[str]:
        """Waits until every node of `nodes` (the live ones by default) lists exactly them as alive."""
        nodes = nodes if nodes is not None else self.live()
        want = {n.address for n in nodes}

        async def check() -> set[str]:
            for node in nodes:
                members = await node.call("members", limit=10)
                alive = {m["node"]["address"] for m in members if m["status"] == "alive"}
                assert alive == want, f"{node} sees {sorted(alive)}, not {sorted(want)}"
            return want

        return await self.eventually(check, f"{len(nodes)} nodes agree on their members", limit)

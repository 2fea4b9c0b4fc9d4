"""What another node may make this one do: a type name from the cluster imports nothing, resolving only
among the modules the process imported, and the ids of asks cannot be guessed; and a node that anyone may reach says so."""

from __future__ import annotations

import asyncio
import logging
import re
import sys
import textwrap
from dataclasses import dataclass

import pytest

import tavox
import tavox.collections
from tavox import ActorSystem, Client, Cluster, Context, Ref, actor, nobody
from tavox.collections import Counter

import cluster_types as ct
from processes import Processes


@dataclass(frozen=True)
class Ping:
    reply_to: Ref[int] = nobody()


def named(module: str, qualname: str):
    """An actor type whose name points at `module`, made here without importing it."""

    async def body(ctx: Context[int, Ping]) -> None:
        async for msg in ctx.inbox:
            msg.reply_to.tell(7)

    body.__module__ = module
    body.__qualname__ = qualname
    return actor(initial=0)(body)


SIDE_EFFECT = """
import pathlib
pathlib.Path({marker!r}).write_text("imported")

from dataclasses import dataclass
from tavox import Context, Ref, actor, nobody


@dataclass(frozen=True)
class Ping:
    reply_to: Ref[int] = nobody()


async def {name}(ctx: Context[int, Ping]) -> None:
    async for msg in ctx.inbox:
        msg.reply_to.tell(7)

{name} = actor(initial=0)({name})
"""


@pytest.fixture
def modules(tmp_path, monkeypatch):
    """Writes modules whose import leaves a file behind, on a path this process imports from."""
    monkeypatch.syspath_prepend(str(tmp_path))
    written = []

    def write(dotted: str, name: str) -> tuple[str, object]:
        path = tmp_path.joinpath(*dotted.split(".")).with_suffix(".py")
        path.parent.mkdir(parents=True, exist_ok=True)
        for parent in path.relative_to(tmp_path).parents:
            if parent != parent.parent:
                (tmp_path / parent / "__init__.py").touch()
        marker = tmp_path / f"{dotted}.imported"
        path.write_text(textwrap.dedent(SIDE_EFFECT.format(marker=str(marker), name=name)))
        written.append(dotted.split(".")[0])
        return f"{dotted}:{name}", marker

    yield write
    for name in list(sys.modules):
        if name.split(".")[0] in written:
            del sys.modules[name]


LAZY = """
import importlib


def __getattr__(name):
    # A package that imports its submodules when they are first named.
    return importlib.import_module(f".{name}", __name__)
"""


async def test_a_name_from_a_peer_resolves_only_among_modules_already_imported(modules, tmp_path, monkeypatch):
    name, marker = modules("peer_chosen", "thing")
    inside, inside_marker = modules("ours.other", "thing")
    _, ours_marker = modules("ours.mine", "thing")
    later, _ = modules("ours.later", "thing")
    lazy_name, lazy_marker = modules("lazy.sub", "thing")
    (tmp_path / "lazy" / "__init__.py").write_text(LAZY)
    # A module of the package itself that nothing imported.
    monkeypatch.setattr(tavox, "__path__", [*tavox.__path__, str(tmp_path / "more")])
    (tmp_path / "more").mkdir()
    (tmp_path / "more" / "planted.py").write_text(SIDE_EFFECT.format(marker=str(tmp_path / "planted.imported"),
                                                                     name="thing"))
    monkeypatch.delitem(sys.modules, "tavox.planted", raising=False)
    try:
        async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as node:
            node._learn(ct.register)
            node._learn(tavox.collections.counter.actor)  # a type of the package: once, any tavox.* imported
            import lazy
            import ours.mine

            node._learn(ours.mine.thing)
            assert ours_marker.exists()
            async with Client(seeds=[node.node.address]) as client:
                # Names of modules this process never imported, in a package of its own, of the user's
                # program, or that nobody ever heard of: the node imports none, and the asker learns the
                # type is unknown.
                for module, marked in (("peer_chosen", marker), ("ours.other", inside_marker),
                                       ("tavox.planted", tmp_path / "planted.imported")):
                    with pytest.raises(tavox.UnknownActor):
                        await client.ref(named(module, "thing"), "k").ask(Ping())
                    assert node._resolve(f"{module}:thing") is None
                    assert not marked.exists() and module not in sys.modules, module
                # A package's own way of importing what it is asked for is not taken either.
                assert lazy.__name__ == "lazy" and node._resolve("lazy:sub.thing") is None
                assert not lazy_marker.exists() and "lazy.sub" not in sys.modules

                # Types the node knows answer from anywhere; the package's collections resolve, those
                # of a count and level nobody used yet included.
                assert await client.ref(ct.register, "r").ask(ct.Put(3)) == ct.Where(3, node.node.address)
                assert node._resolve("tavox.collections:counter_7_all") is not None
                # Once the program imported a module, its types resolve.
                import ours.later

                assert await client.ref(named("ours.later", "thing"), "k").ask(Ping()) == 7
                assert node._resolve(later) is not None
                assert node._resolve(inside) is None and node._resolve(lazy_name) is None
    finally:
        sys.modules.pop("tavox.planted", None)


# The configured collection types a node makes for names from elsewhere, as the README says.
MADE_FOR_OTHERS = 64


async def test_names_of_configured_collections_make_a_node_keep_a_bounded_number_of_types(tmp_path):
    async with Processes(tmp_path) as cluster:
        (node,) = await cluster.start(1)

        async def types() -> tuple[set[str], set[str]]:
            """The types the node's catalog has, and those it tells the cluster it hosts."""
            (member,) = await node.call("members")
            return set((await node.call("stats"))["actors"]), set(member["types"])

        own, _ = await types()
        async with Client(seeds=[node.address]) as client:
            # A peer names counters of every count and level: the node makes a bounded number of types for
            # them, and any further one is a type it does not have.
            answered = []
            for replicas in range(1, MADE_FOR_OTHERS + 41):
                write = ("one", "majority", "all")[replicas % 3]
                try:
                    await Counter(client, "k", replicas=replicas, write=write).add()
                    answered.append(f"tavox.collections:counter_{replicas}_{write}")
                except tavox.UnknownActor:
                    pass
            assert len(answered) == MADE_FOR_OTHERS
            kept, told = await types()
            assert kept == own | set(answered) and told == kept
            # Asked again, past the bound, the node gives what it has and nothing more.
            await Counter(client, "k", replicas=1, write="majority").add()
            with pytest.raises(tavox.UnknownActor):
                await Counter(client, "k", replicas=MADE_FOR_OTHERS + 40, write="all").add()
            assert await types() == (kept, kept)

            # The node's own code makes whatever it needs, and its own types answer as before.
            assert await node.call("count", key="c", replicas=1000, write="one") == 1
            assert await node.call("put", key="r", value=5) == {"value": 5, "node": node.address}
            assert await client.ref(ct.register, "r").ask(ct.Put(6)) == ct.Where(6, node.address)
            kept_now, told_now = await types()
            assert kept_now == kept | {"tavox.collections:counter_1000_one"} and told_now == kept_now


async def test_configured_collections_the_module_made_before_count_toward_the_bound_too():
    # Made earlier in this process (for another node of it, say), they are kept in the module; a name from
    # elsewhere that reaches one still costs the node a type of its own.
    names = [f"counter_{replicas}_all" for replicas in range(2000, 2000 + MADE_FOR_OTHERS + 10)]
    for name in names:
        getattr(tavox.collections, name)
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as node:
        resolved = [name for name in names if node._resolve(f"tavox.collections:{name}") is not None]
        assert resolved == names[:MADE_FOR_OTHERS]
        # What the node's own code uses is its own: one it used is no longer counted, and one it was
        # refused before it has once it uses it.
        node._learn(getattr(tavox.collections, names[0]))
        node._learn(getattr(tavox.collections, names[-1]))
        assert node._resolve(f"tavox.collections:{names[-1]}") is not None
        assert node._resolve("tavox.collections:counter_1999_all") is not None
        assert node._resolve("tavox.collections:counter_1998_all") is None


async def test_the_ids_of_asks_are_drawn_at_random():
    seen: list[str] = []

    @actor(initial=0)
    async def echo(ctx: Context[int, Ping]) -> None:
        async for msg in ctx.inbox:
            seen.append(repr(msg.reply_to))
            msg.reply_to.tell(1)

    # Enough asks that the node draws from the random source more than once:
    # no id repeats across its draws.
    async with ActorSystem() as system:
        for _ in range(1000):
            assert await system.ref(echo, "k").ask(Ping()) == 1
    ids = [int(re.match(r"Ref\(reply (-?\d+) to", r).group(1)) for r in seen]
    assert len(ids) == 1000
    assert len(set(ids)) == len(ids)
    # Counted from 0 they would be 0, 1, 2, ...: drawn, some is far from any count.
    assert max(abs(i) for i in ids) > 2**32, ids
    assert sorted(ids) != list(range(min(ids), min(ids) + len(ids))), ids


async def _warned(caplog, text: str) -> bool:
    for _ in range(200):
        if any(text in r.getMessage() for r in caplog.records if r.name == "tavox"):
            return True
        await asyncio.sleep(0.01)
    return False


async def test_a_node_listening_beyond_loopback_without_tls_warns_once(caplog, tmp_path):
    caplog.set_level(logging.WARNING, logger="tavox")
    async with ActorSystem(cluster=Cluster(bind="0.0.0.0:0")):
        assert await _warned(caplog, "without TLS")
    warnings = [r for r in caplog.records if r.name == "tavox" and "without TLS" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
    assert "0.0.0.0" in warnings[0].getMessage()
    caplog.clear()
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0")) as node:
        # What the loop has of the node's start has run once an ask through the node was answered.
        node._learn(ct.register)
        assert await node.ref(ct.register, "k").ask(ct.Put(1)) == ct.Where(1, node.node.address)
    assert not any("without TLS" in r.getMessage() for r in caplog.records)

"""Clusters of real processes on 127.0.0.1: nodes and a client agree on the members and on where keys
are, asks reach the owner from anywhere, and the cluster keeps its confirmed writes and goes on through
a killed owner, a graceful leave, a paused minority, a paused owner taken for dead, TLS and a removal."""

from __future__ import annotations

import asyncio
import itertools
import subprocess
from datetime import timedelta
from pathlib import Path

import pytest

from tavox import TLS, Client, Refused, Unavailable

import cluster_types as ct
from processes import Node, NodeFailed, Processes


def owner_of(placement: dict) -> str | None:
    return placement["owner"]["address"] if placement["owner"] else None


async def agree_on_placement(cluster: Processes, client: Client, keys: list[str]) -> dict[str, str]:
    """Waits until every node and the client name the same owner for every key; gives the owners."""

    async def check() -> dict[str, str]:
        owners = {}
        for key in keys:
            seen = {owner_of(await n.call("placement", actor="register", key=key)) for n in cluster.live()}
            mine = await client.placement(ct.register, key)
            seen.add(mine.owner.address if mine.owner else None)
            assert len(seen) == 1 and None not in seen, f"{key}: owners {seen}"
            owners[key] = seen.pop()
        return owners

    return await cluster.eventually(check, "every node and the client agree on the owners")


@pytest.mark.parametrize("count", [3, 5])
async def test_nodes_and_a_client_agree_and_asks_reach_the_owner(tmp_path, count):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(count)
        addresses = {n.address for n in nodes}
        async with Client(seeds=[n.address for n in nodes]) as client:
            await cluster.eventually(
                lambda: _members_are(client, addresses), "the client lists every node as alive")
            keys = [f"k{i}" for i in range(12)]
            owners = await agree_on_placement(cluster, client, keys)
            assert set(owners.values()) <= addresses and len(set(owners.values())) > 1
            for i, key in enumerate(keys):
                asker = nodes[i % count]
                put = await asker.call("put", key=key, value=i + 1)
                assert put == {"value": i + 1, "node": owners[key]}
                where = await client.ref(ct.register, key).ask(ct.Read())
                assert where == ct.Where(i + 1, owners[key])


async def _members_are(client: Client, addresses: set[str]) -> None:
    alive = {m.node.address for m in client.members if m.status == "alive"}
    assert alive == addresses, f"the client sees {alive}"


async def _read_until_answered(client: Client, key: str) -> ct.Where:
    while True:
        try:
            return await client.ref(ct.register, key).ask(ct.Read())
        except (TimeoutError, Exception) as e:  # failover: the key's owner is being replaced
            if isinstance(e, AssertionError):
                raise
            await asyncio.sleep(0.2)


async def test_a_killed_owner_loses_no_confirmed_write(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        async with Client(seeds=[n.address for n in nodes], ask_timeout=timedelta(seconds=3)) as client:
            keys = [f"w{i}" for i in range(9)]
            owners = await agree_on_placement(cluster, client, keys)
            victim = next(n for n in nodes if n.address in owners.values())
            confirmed: dict[str, int] = {}
            tried: dict[str, set[int]] = {k: set() for k in keys}
            counter = itertools.count(1)
            stop = asyncio.Event()

            async def writer(key: str) -> None:
                while not stop.is_set():
                    value = next(counter)
                    tried[key].add(value)
                    try:
                        where = await client.ref(ct.register, key).ask(ct.Put(value))
                    except Exception:
                        await asyncio.sleep(0.1)
                        continue
                    assert where.value == value
                    confirmed[key] = value

            writers = [asyncio.create_task(writer(k)) for k in keys]
            await cluster.until(lambda: len(confirmed) == len(keys), "every key has a confirmed write")
            victim.kill()
            survivors = [n for n in nodes if n is not victim]
            await cluster.converged(survivors)
            before = dict(confirmed)
            await cluster.until(lambda: all(confirmed[k] > before[k] for k in keys),
                                "every key takes writes again after the failover")
            stop.set()
            await asyncio.gather(*writers)
            owners = await agree_on_placement(cluster, client, keys)
            assert set(owners.values()) <= {n.address for n in survivors}
            for key in keys:
                where = await _read_until_answered(client, key)
                # The last confirmed write, or a later one whose answer was lost in the failover.
                assert where.value >= confirmed[key] and where.value in tried[key], (key, where, confirmed[key])


async def test_a_graceful_leave_hands_its_keys_over(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(4)
        async with Client(seeds=[n.address for n in nodes]) as client:
            keys = [f"g{i}" for i in range(16)]
            owners = await agree_on_placement(cluster, client, keys)
            for i, key in enumerate(keys):
                await client.ref(ct.register, key).ask(ct.Put(100 + i))
            leaver = max(nodes, key=lambda n: sum(o == n.address for o in owners.values()))
            assert leaver.address in owners.values()
            await leaver.leave()
            assert leaver.seen("HandoffStarted", direction="out") and leaver.seen("HandoffEnded", direction="out")
            assert not any(e.get("abandoned") for e in leaver.seen("HandoffEnded"))
            rest = [n for n in nodes if n is not leaver]
            await cluster.converged(rest)
            owners = await agree_on_placement(cluster, client, keys)
            assert leaver.address not in owners.values()
            for i, key in enumerate(keys):
                assert (await client.ref(ct.register, key).ask(ct.Read())).value == 100 + i


async def test_a_minority_stops_owning_and_the_cluster_goes_on(tmp_path):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(5)
        minority, majority = nodes[:2], nodes[2:]
        pinned = minority[0].address
        # Sixteen keys of which the minority's first node owns some: which node owns a given
        # key follows from the ports the nodes drew, so the keys are picked from a wider set.
        candidates = [f"m{i}" for i in range(64)]
        owners = {k: owner_of(await minority[0].call("placement", actor="register", key=k)) for k in candidates}
        mine = [k for k in candidates if owners[k] == pinned][:4]
        assert mine, "the minority's first node owns none of 64 keys"
        keys = mine + [k for k in candidates if k not in mine][: 16 - len(mine)]
        for i, key in enumerate(keys):
            await nodes[0].call("put", key=key, value=i + 1)
        await minority[0].call("put", actor="local", key="p", at=pinned, value=7)
        for node in majority:
            node.stop()

        async def owns_nothing() -> None:
            for key in mine:
                placed = await minority[0].call("placement", actor="register", key=key)
                assert placed["owner"] is None, f"{key} is still owned by {placed['owner']}"

        await cluster.eventually(owns_nothing, "the minority stops owning the keys of the ring")
        with pytest.raises(NodeFailed, match="Unavailable"):
            await minority[0].call("read", key=mine[0])
        # A pinned key stays with its node, majority or not.
        assert (await minority[1].call("read", actor="local", key="p", at=pinned))["value"] == 7
        for node in majority:
            node.cont()
        await cluster.converged(nodes)
        for i, key in enumerate(keys):
            where = await cluster.eventually(lambda: minority[1].call("read", key=key), f"{key} is served again")
            assert where["value"] == i + 1


async def test_an_owner_paused_past_dead_after_serves_no_state_from_before(tmp_path):
    """A paused owner is taken for dead and its keys are written on another node; continued before the
    cluster removes it, it refutes its death and owns its keys again, and answers with what the other
    owner wrote, not with what its activations held when it stopped."""
    timings = {"heartbeat": 0.2, "suspect_after": 1.0, "dead_after": 1.5}
    async with Processes(tmp_path, **timings) as cluster:
        nodes = await cluster.start(3)
        async with Client(seeds=[n.address for n in nodes], ask_timeout=timedelta(seconds=3)) as client:
            keys = [f"s{i}" for i in range(9)]
            owners = await agree_on_placement(cluster, client, keys)
            paused = next(n for n in nodes if n.address in owners.values())
            mine = [k for k in keys if owners[k] == paused.address]
            for key in mine:
                assert await client.ref(ct.register, key).ask(ct.Put(1)) == ct.Where(1, paused.address)
            paused.stop()
            others = [n for n in nodes if n is not paused]
            await cluster.converged(others)

            async def written_elsewhere(key: str) -> None:
                try:
                    where = await client.ref(ct.register, key).ask(ct.Put(2))
                except Exception as e:  # failover: the key's owner is being replaced
                    raise AssertionError(e) from e
                assert where.node != paused.address, where

            for key in mine:
                await cluster.eventually(lambda: written_elsewhere(key), f"{key} is written on another node")
            paused.cont()
            await cluster.converged(nodes)
            owners = await agree_on_placement(cluster, client, keys)
            assert all(owners[k] == paused.address for k in mine)
            for key in mine:
                assert (await _read_until_answered(client, key)).value == 2, key


async def test_a_node_restarted_on_its_address_keeps_every_key_answerable(tmp_path):
    """A node killed and started again on its address, after the cluster took it for dead: while it
    rejoins, every key keeps being answered (an ask that the key's move cut off in the old owner's
    hands, which says it did not process the message, is asked again at once), and every handoff the
    restart began ends. With the cluster's own timings, as a user runs it: the client asked the dead
    node's keys until it was taken for dead, 10 s, so its dials to the address failed for that long; the
    leave time-out is far longer than the test may wait."""
    timings = {"heartbeat": 1, "suspect_after": 5, "dead_after": 10, "leave_timeout": 600}
    async with Processes(tmp_path, **timings) as cluster:
        nodes = await cluster.start(3)
        async with Client(seeds=[n.address for n in nodes], ask_timeout=timedelta(seconds=5),
                          sync_every=timedelta(seconds=0.5)) as client:
            keys = [f"j{i}" for i in range(30)]
            for i, key in enumerate(keys):
                await client.ref(ct.register, key).ask(ct.Put(i + 1))
            victim = nodes[2]
            address = victim.address
            victim.kill()
            killed = asyncio.get_running_loop().time()
            # Asked through the outage: the client dials the dead address again and again.
            stop = asyncio.Event()

            async def outage(key: str) -> None:
                while not stop.is_set():
                    try:
                        await client.ref(ct.register, key).ask(ct.Read())
                    except Exception:
                        await asyncio.sleep(0.05)

            asking = [asyncio.create_task(outage(key)) for key in keys]
            await cluster.converged(nodes[:2])
            await asyncio.sleep(max(0.0, killed + 15 - asyncio.get_running_loop().time()))
            stop.set()
            await asyncio.gather(*asking)

            # Asked from before the restart until the restarted node has answered for every key the
            # ring gives it.
            stop = asyncio.Event()
            answers: dict[str, list[str]] = {key: [] for key in keys}
            timeouts: list[str] = []

            async def rejoin(i: int, key: str) -> None:
                misses = 0
                while not stop.is_set():
                    try:
                        where = await client.ref(ct.register, key).ask(ct.Read())
                    except Unavailable as e:  # cut off in the old owner's hands by the key's move
                        misses += 1
                        assert misses <= 3, f"{key}: {e}"
                        continue
                    except TimeoutError:
                        timeouts.append(key)
                        continue
                    assert where.value == i + 1, (key, where)
                    answers[key].append(where.node)
                    misses = 0

            asking = [asyncio.create_task(rejoin(i, key)) for i, key in enumerate(keys)]
            try:
                back = await cluster.spawn(**{**{k: v for k, v in victim.config.items() if k != "seeds"},
                                              "bind": address}).ready()
                await cluster.converged([nodes[0], nodes[1], back])
                owners = await agree_on_placement(cluster, client, keys)
                theirs = [k for k in keys if owners[k] == back.address]
                assert theirs
                await cluster.until(lambda: all(answers[k][-1:] == [back.address] for k in theirs),
                                    "the restarted node answers for its keys")
            finally:
                stop.set()
                await asyncio.gather(*asking)
            assert timeouts == []

            def pulling(node) -> set[str]:
                types: set[str] = set()
                for e in node.events:
                    if e["event"] in ("HandoffStarted", "HandoffEnded") and e["direction"] == "in":
                        (types.add if e["event"] == "HandoffStarted" else types.discard)(e["actor"])
                return types

            await cluster.until(lambda: not any(pulling(n) for n in (nodes[0], nodes[1], back)),
                                "every pull the restart began ended")


async def test_a_client_works_after_a_full_restart_as_soon_as_a_new_client_does(tmp_path):
    """Every node killed and started again on its address: a client that lived through it asks its seeds
    again once it has lost every member, so that, with its periodic sync far off, its first ask after the
    restart is answered, as a client made after the restart answers."""
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3)
        addresses = [n.address for n in nodes]
        async with Client(seeds=addresses, sync_every=timedelta(hours=1)) as old:
            assert (await old.ref(ct.register, "before").ask(ct.Put(1))).value == 1
            for node in nodes:
                node.kill()
            await cluster.until(lambda: not any(m.status == "alive" for m in old.members),
                                "the client lost every member")
            # Asked while nothing runs: it fails, and names why.
            with pytest.raises(Unavailable, match="did not process the message: "):
                await old.ref(ct.register, "outage").ask(ct.Read())
            restarted = [
                cluster.spawn(seeds=[a for a in addresses if a != address], bind=address) for address in addresses
            ]
            for node in restarted:
                await node.ready()
            await cluster.converged(restarted)
            async with Client(seeds=addresses) as new:
                assert (await new.ref(ct.register, "new").ask(ct.Put(2))).value == 2
            for i in range(10):
                assert (await old.ref(ct.register, f"after{i}").ask(ct.Put(3))).value == 3


async def test_a_removed_node_joins_again_as_a_new_node(tmp_path):
    async with Processes(tmp_path, remove_after=2) as cluster:
        nodes = await cluster.start(3)
        removed = nodes[2]
        old = removed.incarnation
        removed.stop()
        await cluster.eventually(lambda: _lists_as_left(nodes[0], removed.address, old), "the cluster removes it")
        removed.cont()

        async def rejoined() -> dict:
            me = await removed.call("node")
            assert me["incarnation"] != old
            for node in nodes[:2]:
                members = await node.call("members")
                alive = {(m["node"]["address"], m["node"]["incarnation"]) for m in members if m["status"] == "alive"}
                assert (me["address"], me["incarnation"]) in alive and (removed.address, old) not in alive
            return me

        me = await cluster.eventually(rejoined, "the removed node is back as a new node")
        # It bound its port anew: a new node, whose keys the others reach.
        removed.address = me["address"]
        await cluster.converged(nodes)
        for i in range(6):
            assert (await nodes[0].call("put", key=f"after{i}", value=i))["value"] == i


async def _lists_as_left(node, address: str, incarnation: str) -> None:
    members = await node.call("members")
    assert not any(m["node"]["incarnation"] == incarnation for m in members), members


@pytest.fixture
def certificates(tmp_path):
    """A CA with a node certificate it signed, and a stranger: a certificate of another CA. EC keys, made
    with `openssl` for this test only."""
    folder = tmp_path / "certificates"
    folder.mkdir()

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", *key, "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN={ca}")
    (folder / "node.ext").write_text("extendedKeyUsage = serverAuth, clientAuth\n")
    for name, ca in (("node", "ca"), ("stranger", "other-ca")):
        openssl("req", "-new", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-set_serial", "1",
                "-days", "2", "-extfile", "node.ext", "-out", f"{name}.pem")

    def tls(name: str) -> dict:
        return {"cert": str(folder / f"{name}.pem"), "key": str(folder / f"{name}.key"), "ca": str(folder / "ca.pem"),
                "require_client_cert": True}

    return tls


async def test_mutual_tls_admits_only_certificates_of_its_ca(tmp_path, certificates):
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(3, tls=certificates("node"))
        seeds = [n.address for n in nodes]
        async with Client(seeds=seeds, tls=TLS(**certificates("node"))) as client:
            for i in range(6):
                assert (await client.ref(ct.register, f"t{i}").ask(ct.Put(i))).value == i
        # A certificate of another CA, and a node without TLS: every seed breaks their connections. Their
        # starts go on trying, and their logs say why.
        stranger = cluster.spawn(seeds=seeds, tls=certificates("stranger"))
        plain = cluster.spawn(seeds=seeds)
        assert await stranger.turned_away(seeds, "unknown ca")
        assert await plain.turned_away(seeds)
        await cluster.converged(nodes)
        assert stranger.address is None and plain.address is None

    # And a TLS node never joins a plaintext cluster.
    async with Processes(tmp_path) as cluster:
        nodes = await cluster.start(2)
        seeds = [n.address for n in nodes]
        assert await cluster.spawn(seeds=seeds, tls=certificates("node")).turned_away(seeds, "the TLS handshake failed")
        await cluster.converged(nodes)


def _readme_recipe() -> str:
    """The shell commands of the README's mutual-TLS recipe, as written there."""
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = text[text.index("Mutual TLS, step by step"):]
    start = section.index("```sh\n") + len("```sh\n")
    return section[start:section.index("```", start)]


async def test_the_readme_recipe_gives_nodes_and_clients_their_roles(tmp_path):
    """The README's mutual-TLS recipe, run as written: nodes with node certificates make a cluster, a client
    with the client certificate asks it, and the client certificate makes no node: the members refuse its
    hello as a node's, though it chains to their CA. A node certificate made afterwards joins."""
    folder = tmp_path / "recipe"
    folder.mkdir()
    subprocess.run(["bash", "-e", "-c", _readme_recipe()], cwd=folder, check=True, capture_output=True)

    def tls(name: str) -> dict:
        return {"cert": str(folder / f"{name}.pem"), "key": str(folder / f"{name}.key"), "ca": str(folder / "ca.pem"),
                "require_client_cert": True}

    async with Processes(tmp_path) as cluster:
        first = await cluster.spawn(tls=tls("node1")).ready()
        second = await cluster.spawn(tls=tls("node2")).ready()
        await cluster.converged([first, second])
        seeds = [first.address, second.address]
        async with Client(seeds=seeds, tls=TLS(**tls("client"))) as client:
            for i in range(4):
                assert (await client.ref(ct.register, f"r{i}").ask(ct.Put(i))).value == i
            # Its start is refused with the members' reason.
            posing = cluster.spawn(seeds=seeds, tls=tls("client"))
            await cluster.until(lambda: posing.refused is not None or posing.address is not None,
                                "the node with the client's certificate is answered")
            assert posing.address is None and "the certificate is not a node's" in posing.refused, posing.refused
            third = await cluster.spawn(seeds=seeds, tls=tls("node3")).ready()
            await cluster.converged([first, second, third])
            for i in range(4):
                assert (await client.ref(ct.register, f"r{i}").ask(ct.Read())).value == i


async def test_a_node_whose_loop_stalls_takes_no_more_than_its_bound(tmp_path):
    """A node whose event loop stops while a client keeps telling its keys: its node task hands the loop no
    more than its bound (a quarter of the sending limit, 32 MiB) and leaves the rest with the client under
    the transport's flow control; once the loop runs again, every tell arrives."""
    async with Processes(tmp_path) as cluster:
        (node,) = await cluster.start(1)
        async with Client(seeds=[node.address]) as client:
            await cluster.eventually(lambda: _members_are(client, {node.address}), "the client lists the node")
            keys = [f"s{i}" for i in range(8)]
            blob = ct.Blob(bytes(1 << 20))
            stalled = asyncio.create_task(node.call("block", seconds=3))
            await asyncio.sleep(0.3)
            for i in range(96):
                client.ref(ct.sink, keys[i % len(keys)]).tell(blob)
            held = await stalled
            assert held["inbox_most"] <= (32 << 20) + (2 << 20), held

            async def all_arrived() -> None:
                counts = [await client.ref(ct.sink, key).ask(ct.Count()) for key in keys]
                assert sum(counts) == 96, counts

            await cluster.eventually(all_arrived, "every tell arrived")


async def test_a_member_that_crashed_is_told_of_by_the_membership_and_not_by_each_failed_dial(tmp_path):
    # Only a seed that cannot be reached while a node starts is a warning of its own: once the node has
    # joined, a dial to a member that went away is no news (it was a warning on every node that dialled
    # it, once per address, even after the node had left gracefully).
    async with Processes(tmp_path) as cluster:
        first, second, third = await cluster.start(3)
        gone = second.address
        second.kill()

        def dead(node: Node) -> bool:
            return any(e["node"]["address"] == gone for e in node.seen("MemberChanged", status="dead"))

        await cluster.until(lambda: dead(first) and dead(third), "both saw it dead")
        for node in (first, third):
            with node._lock:
                assert [m for m in node.logs if m.startswith(f"could not connect to {gone}")] == []

"""The built-in SQL store against real databases: the same tests on SQLite, PostgreSQL and MariaDB."""

from __future__ import annotations

import asyncio
import contextvars
import hashlib
import random
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from tavox import SQL, Unavailable

import databases  # scripts/databases.py, on the path conftest gives

NOT_OPEN = "the store is not open: use it inside async with"


def record_id(actor: str, key: str) -> str:
    a = actor.encode()
    return hashlib.blake2b(len(a).to_bytes(8, "big") + a + key.encode(), digest_size=32).hexdigest()


async def no_sessions_left(database) -> None:
    """The server holds no session of the store any more (SQLite has no sessions)."""
    if database.server is None:
        return
    for _ in range(200):
        if database.connections() == 0:
            return
        await asyncio.sleep(0.05)
    assert database.connections() == 0


async def test_entering_gives_the_store_and_leaving_closes_it(database):
    store = SQL(database.url)
    with pytest.raises(RuntimeError, match=NOT_OPEN):
        await store.load("a", "k")
    async with store as entered:
        assert entered is store
        assert await store.load("a", "k") is None
    with pytest.raises(RuntimeError, match=NOT_OPEN):
        store.load("a", "k")
    # Leaving a store that is not entered answers at once; entering again reopens the database.
    assert await store.__aexit__(None, None, None) is None
    async with store:
        assert await store.load("a", "k") is None


async def test_leaving_answers_the_calls_under_way_first(database):
    # By the time leaving has answered, every call made before it has
    # answered: kept, or refused by the closing pool when it had yet to take
    # a connection. What was kept is there when the store is entered again.
    async with SQL(database.url) as store:
        saves = [asyncio.ensure_future(store.save("a", f"k{i}", b"\x01", b"s")) for i in range(50)]
        await asyncio.sleep(0)
    assert all(s.done() for s in saves)
    kept = [i for i, s in enumerate(saves) if s.exception() is None]
    for s in saves:
        if s.exception() is not None:
            assert isinstance(s.exception(), Unavailable) and "closed" in str(s.exception())
    async with SQL(database.url) as store:
        assert [await store.load("a", f"k{i}") for i in kept] == [(b"\x01", b"s")] * len(kept)


async def test_a_save_keeps_only_a_greater_version(database):
    async with SQL(database.url) as store:
        await store.save("a", "k", b"v2", b"two")
        assert await store.load("a", "k") == (b"v2", b"two")
        assert await store.save("a", "k", b"v2", b"other") is None  # equal: succeeds, changes nothing
        await store.save("a", "k", b"v1", b"older")
        await store.save("a", "k", b"v", b"prefix")  # a prefix is lower
        assert await store.load("a", "k") == (b"v2", b"two")
        await store.save("a", "k", b"v3", None)
        assert await store.load("a", "k") == (b"v3", None)
        await store.save("a", "k", b"\xff", b"")
        assert await store.load("a", "k") == (b"\xff", b"")

        await store.drop("a", "k", b"\x80")  # lower than the kept version: stays
        assert await store.load("a", "k") == (b"\xff", b"")
        await store.drop("a", "k", b"\xff")
        assert await store.load("a", "k") is None
        await store.drop("a", "missing", b"v1")


async def test_rows_hold_the_record_id_and_the_texts(database):
    entities = [("a", "bc"), ("ab", "c"), ("bank:Account", "alice"), ("", "")]
    async with SQL(database.url) as store:
        for i, (actor, key) in enumerate(entities):
            await store.save(actor, key, bytes([1, i]), None if i == 0 else bytes([i]))
    expected = sorted(
        (record_id(actor, key), actor, key, bytes([1, i]).hex(), None if i == 0 else bytes([i]).hex())
        for i, (actor, key) in enumerate(entities)
    )
    assert database.rows() == expected


async def test_the_table_has_the_columns_of_its_dialect(database):
    async with SQL(database.url):
        pass
    if database.kind == "sqlite":
        assert database.admin("SELECT sql FROM sqlite_master WHERE name = 'tavox_records'") == (
            "CREATE TABLE tavox_records (\n"
            "    id BLOB PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BLOB NOT NULL, state BLOB\n"
            ") WITHOUT ROWID"
        )
        return
    if database.kind == "postgres":
        sql = ("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
               "WHERE table_name = 'tavox_records' ORDER BY ordinal_position;\n")
        expected = [("id", "bytea", "NO"), ("actor", "text", "NO"), ("actor_key", "text", "NO"),
                    ("version", "bytea", "NO"), ("state", "bytea", "YES")]
        split = "|"
    else:
        sql = (f"SELECT column_name, column_type, is_nullable FROM information_schema.columns "
               f"WHERE table_schema = '{database.name}' AND table_name = 'tavox_records' ORDER BY ordinal_position;\n"
               f"SELECT table_collation FROM information_schema.tables WHERE table_schema = '{database.name}';\n")
        expected = [("id", "binary(32)", "NO"), ("actor", "longtext", "NO"), ("actor_key", "longtext", "NO"),
                    ("version", "blob", "NO"), ("state", "longblob", "YES")]
        split = "\t"
    lines = database.admin(sql).splitlines()
    assert [tuple(line.split(split)) for line in lines[:5]] == expected
    if database.kind == "mysql":
        assert lines[5].startswith("utf8mb4")


async def test_concurrent_saves_of_one_key_keep_the_greatest_version(database):
    async with SQL(database.url) as store:
        for round in range(3):
            versions = [bytes([2, v]) for v in range(64)]
            random.Random(round).shuffle(versions)
            saves = [store.save("a", f"k{round}", v, v * 3) for v in versions]
            drops = [store.drop("a", f"k{round}", bytes([2, v])) for v in range(8)]
            await asyncio.gather(*saves, *drops)
            assert await store.load("a", f"k{round}") == (bytes([2, 63]), bytes([2, 63]) * 3)


ODD = [
    ("x'); DROP TABLE tavox_records; --", "' OR '1'='1"),
    ("bank:Account", '"quoted" `backticks` \\ ; -- /* */ ? $1 %s'),
    ("\u00c4", "\u00c4"),
    ("A\u0308", "A\u0308"),
    ("日本語:型", "ключ-🔑-مفتاح-🙂"),
    ("a" * 5000, "k" * 100_000),
    ("tab\there", "line\nbreak\r"),
]


async def test_odd_names_and_keys_are_rows_of_their_own(database):
    async with SQL(database.url) as store:
        await asyncio.gather(*(store.save(a, k, b"v1", f"state {i}".encode()) for i, (a, k) in enumerate(ODD)))
        for i, (a, k) in enumerate(ODD):
            assert await store.load(a, k) == (b"v1", f"state {i}".encode()), i
    assert {(row[1], row[2]) for row in database.rows()} == set(ODD)


async def test_a_nul_character_is_kept_in_a_key_but_by_postgresql(database):
    # PostgreSQL's text cannot hold NUL, so its store refuses such a key or type name; the others keep it.
    async with SQL(database.url) as store:
        for actor, key in (("a", "k\x00"), ("a\x00", "k")):
            if database.kind == "postgres":
                with pytest.raises(Unavailable):
                    await store.save(actor, key, b"v1", b"s")
            else:
                await store.save(actor, key, b"v1", b"s")
                assert await store.load(actor, key) == (b"v1", b"s")


async def test_arguments_of_the_wrong_type_are_refused_at_once(database):
    async with SQL(database.url) as store:
        for call in (lambda: store.load("a", 1), lambda: store.load(b"a", "k"),
                     lambda: store.save("a", "k", "v1", b"s"), lambda: store.save("a", "k", b"v1", "s"),
                     lambda: store.drop("a", "k", None), lambda: store.save("a", "k", b"v1")):
            with pytest.raises(TypeError):
                call()
    with pytest.raises(TypeError):
        SQL(b"sqlite://x.db")
    with pytest.raises(TypeError):
        SQL(url="sqlite://x.db")


async def test_entering_an_open_store_is_refused_and_leaks_no_pool(database):
    store = SQL(database.url)
    async with store:
        await store.save("a", "k", b"v1", b"s")
        with pytest.raises(RuntimeError, match="the store is already open"):
            store.__aenter__()
        assert await store.load("a", "k") == (b"v1", b"s")
    # Two enterings that overlap both open; the later one replaces the earlier, which is closed.
    first, second = store.__aenter__(), store.__aenter__()
    assert await first is store and await second is store
    assert await store.load("a", "k") == (b"v1", b"s")
    await store.__aexit__(None, None, None)
    await no_sessions_left(database)


async def test_a_cancelled_entering_leaves_the_store_closed(database):
    store = SQL(database.url)
    entering = asyncio.ensure_future(store.__aenter__())
    await asyncio.sleep(0)
    entering.cancel()
    with pytest.raises(asyncio.CancelledError):
        await entering
    await asyncio.sleep(0.5)
    with pytest.raises(RuntimeError, match=NOT_OPEN):
        store.load("a", "k")
    await no_sessions_left(database)


async def test_a_cancelled_save_may_still_be_kept(database):
    async with SQL(database.url) as store:
        saving = asyncio.ensure_future(store.save("a", "k", b"v1", b"s"))
        await asyncio.sleep(0)
        saving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await saving
        # The store goes on answering; the save ran to its end or was never
        # seen, but nothing half-done is left.
        await store.save("a", "k", b"v2", b"t")
        assert await store.load("a", "k") == (b"v2", b"t")


async def first(awaitable):
    return (await awaitable)[0]


# Each way asyncio has of waiting on an awaitable, given a call of the store.
WAYS = {
    "await": lambda call: call,
    "ensure_future": asyncio.ensure_future,
    "create_task": asyncio.create_task,
    "wait_for": lambda call: asyncio.wait_for(call, 5),
    "shield": asyncio.shield,
    "gather": lambda call: first(asyncio.gather(call)),
}


async def test_a_call_answers_and_fails_through_each_way_of_waiting(tmp_path):
    import sqlite3

    async with SQL(f"sqlite://{tmp_path}/ways.db?mode=rwc") as store:
        for name, way in WAYS.items():
            assert await way(store.save("a", name, b"v1", b"s")) is None, name
            assert await way(store.load("a", name)) == (b"v1", b"s"), name
            assert await way(store.load("a", "none")) is None, name
        with sqlite3.connect(tmp_path / "ways.db") as other:
            other.execute("DROP TABLE tavox_records")
        for name, way in WAYS.items():
            with pytest.raises(Unavailable, match="tavox_records"):
                await way(store.load("a", name))


async def test_a_call_is_a_future_of_its_loop_to_those_waiting_on_it(tmp_path):
    loop = asyncio.get_running_loop()
    handled = []
    loop.set_exception_handler(lambda _, context: handled.append(type(context["exception"])))
    seen = []
    variable = contextvars.ContextVar("variable", default="ours")
    theirs = contextvars.copy_context()
    theirs.run(variable.set, "theirs")

    def failing(_):
        raise ValueError("a callback failed")

    def removed(_):
        seen.append("removed")

    async with SQL(f"sqlite://{tmp_path}/future.db?mode=rwc") as store:
        awaitable = store.load("a", "k")
        answer = awaitable.send(None)  # what the call's first step hands a task to wait on
        assert asyncio.isfuture(answer) and answer.get_loop() is loop and not answer.done()
        with pytest.raises(asyncio.InvalidStateError):
            answer.result()
        answer.add_done_callback(failing)
        answer.add_done_callback(lambda a: seen.append(("first", a.result(), variable.get())))
        answer.add_done_callback(removed)
        answer.add_done_callback(lambda a: seen.append(("context", variable.get())), context=theirs)
        assert answer.remove_done_callback(removed) == 1
        assert await asyncio.wait_for(answer, 5) is None
        # Every callback ran in order, in its context, before the awaiting task resumed; the error of one went
        # to the loop's exception handler.
        assert seen == [("first", None, "ours"), ("context", "theirs")] and handled == [ValueError]
        assert answer.done() and not answer.cancelled() and answer.exception() is None and not answer.cancel()
        # One added once it is answered is scheduled, as a future does.
        later = loop.create_future()
        answer.add_done_callback(later.set_result)
        assert await asyncio.wait_for(later, 5) is answer


async def test_cancelling_the_task_that_awaits_a_call_gives_its_answer_up(tmp_path):
    async def waiting(answer):
        return await answer

    async with SQL(f"sqlite://{tmp_path}/cancel.db?mode=rwc") as store:
        answer = store.save("a", "k", b"v1", b"s").send(None)  # the future a task waits on
        task = asyncio.create_task(waiting(answer))
        await asyncio.sleep(0)  # the task waits on the answer, which comes in a later turn of the loop
        task.cancel("given up")
        with pytest.raises(asyncio.CancelledError):
            await task
        assert answer.cancelled()
        with pytest.raises(asyncio.CancelledError, match="given up"):
            answer.result()
        # The save ran or not; the store answers on.
        assert await store.load("a", "k") in (None, (b"v1", b"s"))


async def test_a_call_from_another_loop_is_refused_at_once(database):
    async with SQL(database.url) as store:
        def elsewhere():
            async def call():
                store.load("a", "k")

            asyncio.run(call())

        with pytest.raises(RuntimeError, match="the store answers on the event loop it was entered on, and this is another one"):
            await asyncio.to_thread(elsewhere)


async def test_a_failed_call_raises_unavailable(database):
    async with SQL(database.url) as store:
        database.admin("DROP TABLE tavox_records;\n")
        with pytest.raises(Unavailable, match="tavox_records"):
            await store.save("a", "k", b"v1", b"s")


@pytest.mark.parametrize("url", ["mongodb://host/db", "postgres//nothing", "", "sqlite://?mode=rwc",
                                 "mysql://u:p@h/db?ssl-mode=sometimes", "sqlite://x.db?mode=rwx",
                                 "mysql://u:p@h/db?password-to-unverified-server=yes"])
async def test_a_url_the_store_cannot_use_raises_value_error(url):
    store = SQL(url)
    with pytest.raises(ValueError):
        await store.__aenter__()
    with pytest.raises(RuntimeError, match=NOT_OPEN):
        store.load("a", "k")


async def test_an_unreachable_database_raises_connection_error(tmp_path):
    store = SQL(f"sqlite://{tmp_path}/missing/state.db")
    with pytest.raises(ConnectionError, match="^the store could not open its database: "):
        await store.__aenter__()
    # A failed open leaves it closed, and it can be entered again.
    (tmp_path / "missing").mkdir()
    store2 = SQL(f"sqlite://{tmp_path}/missing/state.db?mode=rwc")
    async with store2:
        pass


async def test_no_text_shows_the_password(servers, tmp_path):
    wrong = "Wr0ng-h0rse-Battery-staple"
    for kind, server in servers.items():
        url = server.url("postgres" if kind == "postgres" else "", password=wrong)
        store = SQL(url)
        assert wrong not in repr(store) and wrong not in str(store)
        with pytest.raises(ConnectionError) as failed:
            await store.__aenter__()
        for text in (str(failed.value), repr(failed.value), repr(failed.value.args), str(failed.value.__cause__)):
            assert wrong not in text, text
        assert "tavox_admin" in str(failed.value)
    with pytest.raises(ConnectionError) as failed:
        await SQL(f"sqlite://user:{wrong}@{tmp_path}/none/x.db").__aenter__()
    assert wrong not in str(failed.value)
    with pytest.raises(ValueError) as refused:
        await SQL(f"postgres://u:{wrong}@host:99999/db").__aenter__()
    assert wrong not in str(refused.value)


async def test_tls_options_in_the_url_are_honoured(servers):
    pg, my = servers["postgres"], servers["mysql"]
    name = "t_" + secrets.token_hex(8)
    pg.create_database(name)
    my.create_database(name)
    # tavox_tls may only log in over TLS.
    for url in (pg.url(name, user="tavox_tls", query=f"sslmode=verify-full&sslrootcert={pg.ca}"),
                my.url(name, user="tavox_tls", query=f"ssl-mode=VERIFY_IDENTITY&ssl-ca={my.ca}"),
                my.url(name, user="tavox_tls", query="ssl-mode=REQUIRED"),
                my.url(name, query="ssl-mode=PREFERRED")):
        async with SQL(url) as store:
            await store.save("a", "k", b"v1", b"over TLS")
            assert await store.load("a", "k") == (b"v1", b"over TLS")
    for url in (pg.url(name, user="tavox_tls", query="sslmode=disable"),
                my.url(name, user="tavox_tls", query="ssl-mode=DISABLED")):
        with pytest.raises(ConnectionError):
            await SQL(url).__aenter__()


class Impostor:
    """A server that greets as MariaDB does, then asks for `plugin` and plays that plugin's part as a
    server would, to learn the password: every packet the client sends is kept in `heard`, and what an
    encrypted answer gave away (decrypted with the private half of the key this server handed out) in
    `learned`. `keys` holds a certificate for 127.0.0.1 signed by its CA, shown when `tls` offers TLS,
    and the RSA key pair it hands out. It serves on a thread of its own, reading exactly the bytes of
    each packet, so that nothing the client sends after its request for TLS is read before TLS is."""

    PASSWORD = "Pl41n-T3xt-Passw0rd"
    SCRAMBLE = b"abcdefghijklmnopqrst"

    def __init__(self, plugin: str, prompt: bytes = b"", keys: Path | None = None, tls: bool = False) -> None:
        self.plugin, self.prompt, self.keys, self.tls = plugin, prompt, keys, tls
        self.heard: list[bytes] = []
        self.learned: list[bytes] = []
        self.refusal = ""

    def gave_away(self) -> bool:
        """Whether the password reached this server, as it is or in a form it could read."""
        password = self.PASSWORD.encode()
        return any(password in packet for packet in self.heard + self.learned)

    async def login(self, query: str) -> None:
        """A store's login with the password to this server, which never lets it in."""
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(0.05)
        done = threading.Event()
        thread = threading.Thread(target=self.accept, args=(listener, done))
        thread.start()
        try:
            port = listener.getsockname()[1]
            with pytest.raises(ConnectionError) as refused:
                await SQL(f"mysql://tavox:{self.PASSWORD}@127.0.0.1:{port}/db{query}").__aenter__()
            self.refusal = str(refused.value)
            assert self.PASSWORD not in self.refusal
        finally:
            done.set()
            thread.join()
            listener.close()

    def accept(self, listener: socket.socket, done: threading.Event) -> None:
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self.serve(conn)
                except (OSError, EOFError):
                    pass

    def serve(self, conn: socket.socket) -> None:
        caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x200000
        if self.tls:
            caps |= 0x800
        challenge = self.SCRAMBLE
        self.seq = 0
        self.send(conn, bytes([10]) + b"5.5.5-10.11.6-MariaDB\0" + (7).to_bytes(4, "little") + challenge[:8]
                  + b"\0" + (caps & 0xFFFF).to_bytes(2, "little") + bytes([45]) + (2).to_bytes(2, "little")
                  + (caps >> 16).to_bytes(2, "little") + bytes([21]) + bytes(10) + challenge[8:] + b"\0"
                  + b"mysql_native_password\0")
        packet = self.packet(conn)
        if self.tls and len(packet) == 32:  # the client's request for TLS
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.keys / "server.pem", self.keys / "server.key")
            conn = context.wrap_socket(conn, server_side=True)
            packet = self.packet(conn)  # the login
        self.send(conn, b"\xfe" + self.plugin.encode() + b"\0" + (self.prompt or challenge + b"\0"))
        for _ in range(4):
            packet = self.packet(conn)
            if packet in (b"\x01", b"\x02"):  # sha256_password's and caching_sha2_password's ask for the key
                self.send(conn, b"\x01" + (self.keys / "rsa.pub").read_bytes())
            elif len(packet) == 32 and self.plugin == "caching_sha2_password":
                self.send(conn, b"\x01\x04")  # not cached: the whole password, please
            elif len(packet) == 256:  # encrypted with the key handed out
                self.learned.append(self.decrypted(packet))
                return
            else:
                return

    def send(self, conn: socket.socket, body: bytes) -> None:
        conn.sendall(len(body).to_bytes(3, "little") + bytes([self.seq]) + body)
        self.seq = (self.seq + 1) % 256

    def packet(self, conn: socket.socket) -> bytes:
        head = self.exactly(conn, 4)
        self.heard.append(self.exactly(conn, int.from_bytes(head[:3], "little")))
        self.seq = (head[3] + 1) % 256
        return self.heard[-1]

    @staticmethod
    def exactly(conn: socket.socket, n: int) -> bytes:
        data = b""
        while len(data) < n:
            more = conn.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    def decrypted(self, packet: bytes) -> bytes:
        plain = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", str(self.keys / "rsa.key"),
                                "-pkeyopt", "rsa_padding_mode:oaep"], input=packet, capture_output=True).stdout
        # The password, with its ending zero, was XORed with the scramble before it was encrypted.
        return bytes(b ^ self.SCRAMBLE[i % len(self.SCRAMBLE)] for i, b in enumerate(plain))


@pytest.fixture(scope="module")
def impostor_keys(tmp_path_factory) -> Path:
    """A certificate for 127.0.0.1 signed by a CA (ca.pem), and an RSA key pair (rsa.key, rsa.pub)."""
    folder = tmp_path_factory.mktemp("impostor")
    databases._certificates(folder)
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(folder / "rsa.key")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(folder / "rsa.key"), "-pubout", "-out", str(folder / "rsa.pub")],
                   check=True, capture_output=True)
    return folder


@pytest.mark.parametrize("plugin, prompt", [("mysql_clear_password", b""), ("dialog", b"\x04Password: ")])
@pytest.mark.parametrize("mode", ["", "?ssl-mode=PREFERRED", "?ssl-mode=REQUIRED", "?ssl-mode=DISABLED"])
async def test_no_password_goes_in_clear_to_a_server_without_verified_tls(plugin, prompt, mode):
    impostor = Impostor(plugin, prompt)
    await impostor.login(mode)
    assert not impostor.gave_away(), impostor.heard
    if "REQUIRED" in mode:
        # Required TLS is checked before anything of the login is sent.
        assert impostor.heard == []


# The plugins that would give a server the password: in clear over TLS, encrypted with the key the server
# hands out (which a server in the middle makes itself), or as a hash that logs in.
GIVING = ["sha256_password", "caching_sha2_password", "mysql_old_password", "mysql_clear_password"]


# Each mode with a server that offers TLS (with a certificate nobody checks) and, but for REQUIRED, which
# refuses it before the login (above), with one that does not.
UNVERIFIED = [(tls, mode) for tls in (True, False)
              for mode in ("", "?ssl-mode=PREFERRED", "?ssl-mode=REQUIRED", "?ssl-mode=DISABLED")
              if tls or not mode.endswith("REQUIRED")]


@pytest.mark.parametrize("plugin", GIVING)
@pytest.mark.parametrize("tls, mode", UNVERIFIED)
async def test_no_password_in_any_form_goes_to_a_server_whose_certificate_is_not_verified(
        plugin, tls, mode, impostor_keys):
    impostor = Impostor(plugin, keys=impostor_keys, tls=tls)
    await impostor.login(mode)
    assert not impostor.gave_away(), (impostor.heard, impostor.learned)
    # The client left when it was asked for the plugin: after its login (a challenge's answer for
    # mysql_native_password, the greeting's plugin) it sent nothing.
    assert len([p for p in impostor.heard if len(p) != 32]) == 1, impostor.heard
    assert "password-to-unverified-server=send" in impostor.refusal

    # Asked for in words, the password goes: this server reads it, in clear or decrypted.
    if plugin != "mysql_old_password":
        asked = Impostor(plugin, keys=impostor_keys, tls=tls)
        await asked.login((mode + "&" if mode else "?") + "password-to-unverified-server=send")
        assert asked.gave_away(), (asked.heard, asked.learned)


@pytest.mark.parametrize("plugin", ["sha256_password", "caching_sha2_password"])
async def test_a_server_whose_certificate_is_verified_is_given_the_password(plugin, impostor_keys):
    # Verified TLS is what these plugins are for: the server proved who it is.
    impostor = Impostor(plugin, keys=impostor_keys, tls=True)
    await impostor.login(f"?ssl-mode=VERIFY_IDENTITY&ssl-ca={impostor_keys / 'ca.pem'}")
    assert impostor.gave_away(), impostor.heard


async def test_a_login_that_never_gives_the_password_works_without_verified_tls(servers):
    # ed25519 signs the server's challenge and mysql_native_password hashes it: either logs in to a
    # server whose certificate is not checked, and to one without TLS.
    my = servers["mysql"]
    name = "t_" + secrets.token_hex(8)
    my.create_database(name)
    if my.admin("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = 'ed25519';").strip() == "0":
        my.admin("INSTALL SONAME 'auth_ed25519';\n")
    my.admin("CREATE USER IF NOT EXISTS 'tavox_ed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('" + my.password + "');\n"
             f"GRANT ALL ON `{name}`.* TO 'tavox_ed'@'%';\n")
    for user in ("tavox_ed", "tavox_admin"):
        for mode in ("", "PREFERRED", "REQUIRED", "DISABLED"):
            query = f"ssl-mode={mode}" if mode else ""
            async with SQL(my.url(name, user=user, query=query)) as store:
                await store.save("a", f"{user}{mode}", b"v", b"s")
                assert await store.load("a", f"{user}{mode}") == (b"v", b"s")


async def test_a_system_takes_the_store(database):
    from tavox import ActorSystem

    store = SQL(database.url)
    async with store, ActorSystem(store=store):
        pass


def state_record(pages: dict[str, bytes]) -> bytes:
    import msgpack

    return msgpack.packb(["State", {"pages": [[n, pages[n]] for n in sorted(pages)]}], use_bin_type=True)


def version32(round: int, version: int, incarnation: bytes = bytes(16)) -> bytes:
    return round.to_bytes(8, "big") + incarnation + version.to_bytes(8, "big")


async def test_node_requests_run_on_the_stores_own_threads(database):
    store = SQL(database.url)
    with pytest.raises(Unavailable, match=f"^{NOT_OPEN}$"):
        await store._carry("load", "a", "k", 5.0)
    async with store:
        first, state = version32(1, 1, b"\x07" * 16), state_record({".": b"\x01", "@schedules": b""})
        assert await store._carry("load", "a", "k", 5.0) is None
        assert await store._carry("save", "a", "k", 5.0, first, state) is None
        assert await store._carry("load", "a", "k", 5.0) == (first, state)
        assert await store.load("a", "k") == (first, state)  # one table for Python and the node
        deleted = version32(1, 2, b"\x07" * 16)
        await store._carry("save", "a", "k", 5.0, deleted, None)  # a deletion: a row without state
        assert await store.load("a", "k") == (deleted, None)
        assert await store._carry("load", "a", "k", 5.0) == (deleted, None)
        await store._carry("forget", "a", "k", 5.0, version32(1, 1))  # lower: stays
        assert await store.load("a", "k") == (deleted, None)
        await store._carry("forget", "a", "k", 5.0, deleted)
        assert await store._carry("load", "a", "k", 5.0) is None

        await store.save("a", "short", b"31 bytes" * 3 + b"1234567", b"x")
        await store.save("a", "garbled", first, b"\x92\xa5State")
        for key in ("short", "garbled"):
            with pytest.raises(Unavailable, match="^load answered a record this version of tavox cannot read: "):
                await store._carry("load", "a", key, 5.0)


async def test_a_node_request_over_its_time_limit_is_answered_so(servers):
    server = servers["postgres"]
    name = "t_" + secrets.token_hex(8)
    server.create_database(name)
    async with SQL(server.url(name)) as store:
        await store.save("a", "k", b"\x00", b"s")
        # Another session holds the table while the request waits for it.
        holder = await asyncio.create_subprocess_exec(
            "psql", "-h", "127.0.0.1", "-p", str(server.port), "-U", "tavox_admin", "-d", name, "-qAtX",
            "-c", "BEGIN; LOCK TABLE tavox_records; SELECT pg_sleep(3); COMMIT;",
            env={**__import__("os").environ, "PGPASSWORD": server.password, "PGSSLMODE": "disable"},
            stdout=asyncio.subprocess.DEVNULL)
        try:
            await asyncio.sleep(0.5)
            with pytest.raises(Unavailable, match=r"^it did not answer within 0\.25 s$"):
                await store._carry("save", "a", "k", 0.25, version32(1, 1), state_record({}))
        finally:
            await holder.wait()
        # The store goes on: the abandoned statement cost its connection only.
        await store._carry("save", "a", "k", 5.0, version32(2, 1), state_record({}))
        assert await store.load("a", "k") == (version32(2, 1), state_record({}))


async def test_sqlite_waits_out_a_lock_of_another_process_without_holding_the_store(tmp_path):
    import sqlite3

    path = tmp_path / "shared.db"
    async with SQL(f"sqlite://{path}?mode=rwc") as store:
        await store.save("a", "k", b"v1", b"s")
        other = sqlite3.connect(path, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")  # another writer holds the lock
        other.execute("UPDATE tavox_records SET state = x'00' WHERE 0")
        saving = asyncio.ensure_future(store.save("a", "k", b"v2", b"t"))
        await asyncio.sleep(0.3)
        assert not saving.done()
        # Meanwhile the store's thread answers what the lock does not hold up.
        assert await asyncio.wait_for(store.load("a", "k"), 1) == (b"v1", b"s")
        other.execute("COMMIT")
        other.close()
        await asyncio.wait_for(saving, 5)
        assert await store.load("a", "k") == (b"v2", b"t")


# A node without a cluster in a process of its own, keeping its durable types in the SQL store: it adds
# an amount to a key, prints the total, and then leaves gracefully or is killed at once.
NODE = """
import asyncio, os, signal, sys
from tavox import SQL, ActorSystem
from durable_fixture import Add, slow, through

async def main(url, kind, key, amount, end):
    async with SQL(url) as store:
        async with ActorSystem(store=store) as system:
            print(await system.ref({"write": through, "period": slow}[kind], key).ask(Add(amount)), flush=True)
            if end == "kill":
                os.kill(os.getpid(), signal.SIGKILL)

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]))
"""


def node_process(url: str, kind: str, key: str, amount: int, end: str) -> int:
    done = subprocess.run([sys.executable, "-c", NODE, url, kind, key, str(amount), end], cwd=Path(__file__).parent,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == (-signal.SIGKILL if end == "kill" else 0), done.stderr
    return int(done.stdout)


@pytest.mark.parametrize("kind", ["write", "period"])
async def test_durable_state_comes_back_in_every_new_process(database, kind):
    # A write-through write is kept before its answer, so it outlives a killed process; a write that
    # waits for its period is saved by the graceful exit.
    key = "ключ'); DROP TABLE tavox_records; --"
    runs = [(40, "leave"), (2, "kill" if kind == "write" else "leave"), (0, "leave")]
    totals = [await asyncio.to_thread(node_process, database.url, kind, key, amount, end) for amount, end in runs]
    assert totals == [40, 42, 42]
    assert [row[2] for row in database.rows()] == [key]


async def test_a_cluster_of_three_keeps_durable_state_in_the_database(database, tmp_path):
    # Three node processes share the database; their saves run on the store's own threads, called by
    # the node tasks. Every process is then killed, and three new ones read each key back from it.
    from processes import Processes

    keys = [f"k{i}" for i in range(9)] + ["ключ'); DROP TABLE tavox_records; --"]
    async with Processes(tmp_path, store=database.url) as cluster:
        nodes = await cluster.start(3)
        for i, key in enumerate(keys):
            assert (await nodes[i % 3].call("put", actor="account", key=key, value=i + 1))["value"] == i + 1
        for node in nodes:
            node.kill()
        nodes = await cluster.start(3)
        for i, key in enumerate(keys):
            assert (await nodes[(i + 1) % 3].call("read", actor="account", key=key))["value"] == i + 1
    rows = database.rows()
    # The nodes' records, and the one that names the database the cluster shares once a node checked it.
    assert sorted(row[2] for row in rows if (row[1], row[2]) != ("tavox", "store")) == sorted(keys)

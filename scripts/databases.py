#!/usr/bin/env python3
"""Throw-away PostgreSQL and MariaDB servers for tests and benchmarks.

Each server lives in a temporary folder (on /dev/shm when there is room, so
that its commits cost no disk flush), listens on a free port of 127.0.0.1 and
keeps its data only until it is stopped. Both servers refuse to run as root:
as root they run as the unprivileged user `tavox-db` that scripts/setup.sh
creates. The login of every server is drawn at random for each start.

From a shell (the C++ tests' fixture):
    databases.py start DIR [--durable]   start both, write DIR/servers.env and DIR/state.json
    databases.py restart DIR KIND        stop and start one server on its port (KIND: postgres, mysql)
    databases.py stop DIR                stop what DIR/state.json names, and remove its folders

From Python (the pytest fixtures): `start(kind, durable=False)` returns a
`Server` with `url(...)`, `admin(sql)`, `create_database(name)`, `restart()`
and `stop()`.

Nothing here prints a password: the URLs go into files readable by the caller
alone.
"""

from __future__ import annotations

import json
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from urllib.parse import quote

RUN_AS = "tavox-db"
ADMIN = "tavox_admin"
TLS_USER = "tavox_tls"  # may log in only over TLS
KINDS = ("postgres", "mysql")
READY_SECONDS = 60


class Failed(RuntimeError):
    """A server could not be set up, started or stopped."""


def _postgres_bin() -> Path:
    for name in ("initdb", "pg_ctl", "postgres"):
        found = shutil.which(name)
        if found:
            return Path(os.path.realpath(found)).parent
    roots = sorted(Path("/usr/lib/postgresql").glob("*/bin"), reverse=True)
    if roots:
        return roots[0]
    raise Failed("no PostgreSQL server is installed (scripts/setup.sh installs one)")


def _mariadb_bin(name: str) -> str:
    for candidate in (name, f"/usr/sbin/{name}", f"/usr/bin/{name}"):
        found = shutil.which(candidate)
        if found:
            return found
    raise Failed(f"{name} is not installed (scripts/setup.sh installs MariaDB)")


def _account() -> tuple[int, int] | None:
    """The uid and gid the servers run as, or None to run as ourselves."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(RUN_AS)
    except KeyError:
        raise Failed(f"the user {RUN_AS} the database servers run as is missing: run scripts/setup.sh") from None
    return entry.pw_uid, entry.pw_gid


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _base_folder() -> Path:
    """A new temporary folder, on tmpfs when it has room for two servers."""
    shm = Path("/dev/shm")
    where = None
    try:
        if shm.is_dir() and os.access(shm, os.W_OK) and shutil.disk_usage(shm).free > (1 << 30):
            where = str(shm)
    except OSError:
        pass
    return Path(tempfile.mkdtemp(prefix="tavox-db-", dir=where))


def _give(path: Path, account: tuple[int, int] | None) -> None:
    if account is None:
        return
    # A link in the tree is given itself, never what it points to: the
    # server's user could otherwise plant one and be handed any file.
    for root, dirs, files in os.walk(path):
        os.chown(root, *account, follow_symlinks=False)
        for name in dirs + files:
            os.chown(os.path.join(root, name), *account, follow_symlinks=False)


def _private(path: Path, text: str) -> None:
    """Writes `text` to a file that only its owner may read, from its first byte."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)


def shown(url: str) -> str:
    """The URL with its password hidden, in the user part and in a `password=` query parameter."""
    url = re.sub(r"^([a-z][a-z0-9+.-]*://[^:/@?#]*):[^@/?#]*@", r"\1:***@", url, flags=re.I)
    return re.sub(r"([?&]password=)[^&#]*", r"\1***", url, flags=re.I)


def _run(args: list[str], account, *, env=None, input: str | None = None, what: str) -> str:
    kwargs = {}
    if account is not None:
        kwargs = {"user": account[0], "group": account[1], "extra_groups": []}
    done = subprocess.run(args, input=input, capture_output=True, text=True, env=env, **kwargs)
    if done.returncode != 0:
        raise Failed(f"{what} failed ({done.returncode}): {done.stderr.strip() or done.stdout.strip()}")
    return done.stdout


def _certificates(folder: Path) -> None:
    """A CA and a server certificate for 127.0.0.1 and localhost, in PEM."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise Failed("openssl is not installed")
    ca_key, ca, key, csr, cert = (folder / n for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    steps = [
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(ca_key), "-out", str(ca), "-days", "2", "-subj", "/CN=tavox test CA"],
        [openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost"],
        [openssl, "x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
         "-out", str(cert), "-days", "2", "-extfile", str(ext)],
    ]
    for step in steps:
        _run(step, None, what="making a test certificate")
    os.chmod(key, 0o600)


def _wait_port(port: int, alive, what: str) -> None:
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if not alive():
            raise Failed(f"{what} stopped while starting")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise Failed(f"{what} did not listen on port {port} within {READY_SECONDS} s")


def _alive(pid: int | None) -> bool:
    if not pid:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours counts as gone.
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return False
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][:1] != "Z"
    except OSError:
        return False


def _end(pid: int | None, sig: int, what: str) -> None:
    """Signals one process we started and waits until it is gone."""
    if not _alive(pid):
        return
    os.kill(pid, sig)
    deadline = time.monotonic() + READY_SECONDS
    while _alive(pid):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 10
        time.sleep(0.02)


@dataclass
class Server:
    kind: str  # "postgres" or "mysql"
    folder: str  # everything of this server lives below it
    port: int
    password: str = field(repr=False)  # of ADMIN and TLS_USER
    durable: bool = False
    pid: int | None = None
    runs_as: list[int] | None = field(default=None)

    # -- addresses -------------------------------------------------------

    @property
    def ca(self) -> str:
        """The CA that signed the server's certificate (for verify-full and VERIFY_IDENTITY)."""
        return str(Path(self.folder) / "ca.pem")

    def url(self, database: str, *, user: str = ADMIN, password: str | None = None, query: str = "") -> str:
        password = self.password if password is None else password
        scheme = "postgres" if self.kind == "postgres" else "mysql"
        text = f"{scheme}://{quote(user, safe='')}:{quote(password, safe='')}@127.0.0.1:{self.port}/{quote(database, safe='')}"
        return f"{text}?{query}" if query else text

    # -- administration --------------------------------------------------

    def admin(self, sql: str, database: str | None = None) -> str:
        """Runs statements as the administrator and returns what they printed."""
        if self.kind == "postgres":
            env = dict(os.environ, PGPASSWORD=self.password, PGSSLMODE="disable")
            args = [shutil.which("psql") or str(_postgres_bin() / "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U", ADMIN, "-d", database or "postgres",
                    "-v", "ON_ERROR_STOP=1", "-qAtX"]
            return _run(args, None, env=env, input=sql, what="psql")
        env = dict(os.environ, MYSQL_PWD=self.password)
        args = [_mariadb_bin("mariadb"), "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", str(self.port),
                "-u", ADMIN, "--batch", "--skip-column-names"]
        if database:
            args.append(database)
        return _run(args, None, env=env, input=sql, what="mariadb")

    def create_database(self, name: str) -> None:
        """A new empty database that the administrator and TLS_USER may use."""
        if self.kind == "postgres":
            self.admin(f'CREATE DATABASE "{name}";\nGRANT ALL ON DATABASE "{name}" TO {TLS_USER};\n')
            self.admin(f"GRANT ALL ON SCHEMA public TO {TLS_USER};\n", database=name)
        else:
            self.admin(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4;\n"
                       f"GRANT ALL ON `{name}`.* TO '{TLS_USER}'@'%';\n")

    # -- life ------------------------------------------------------------

    def _account(self):
        return tuple(self.runs_as) if self.runs_as else None

    def _launch(self) -> None:
        account = self._account()
        root = Path(self.folder)
        if self.kind == "postgres":
            bin = _postgres_bin()
            _run([str(bin / "pg_ctl"), "start", "-w", "-t", str(READY_SECONDS), "-D", str(root / "data"),
                  "-l", str(root / "server.log"), "-o", f"-p {self.port}"], account, what="pg_ctl start")
            self.pid = int((root / "data" / "postmaster.pid").read_text().split("\n", 1)[0])
            _wait_port(self.port, lambda: _alive(self.pid), "PostgreSQL")
            return
        args = [_mariadb_bin("mariadbd"), "--no-defaults", f"--datadir={root / 'data'}",
                f"--port={self.port}", "--bind-address=127.0.0.1", f"--socket={root / 'mysql.sock'}",
                f"--pid-file={root / 'mysql.pid'}", f"--log-error={root / 'server.log'}", f"--tmpdir={root / 'tmp'}",
                "--skip-name-resolve", "--max-connections=500", "--innodb-buffer-pool-size=64M",
                "--innodb-log-file-size=32M", "--character-set-server=utf8mb4",
                f"--ssl-ca={root / 'ca.pem'}", f"--ssl-cert={root / 'server.pem'}", f"--ssl-key={root / 'server.key'}"]
        if not self.durable:
            args += ["--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0", "--sync-binlog=0"]
        kwargs = {}
        if account is not None:
            kwargs = {"user": account[0], "group": account[1], "extra_groups": []}
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.pid = proc.pid
        _wait_port(self.port, lambda: _alive(self.pid), "MariaDB")

    def stop(self, remove: bool = True) -> None:
        # PostgreSQL's fast shutdown is SIGINT; MariaDB shuts down on SIGTERM.
        _end(self.pid, signal.SIGINT if self.kind == "postgres" else signal.SIGTERM, self.kind)
        self.pid = None
        if remove:
            shutil.rmtree(self.folder, ignore_errors=True)

    def restart(self) -> None:
        self.stop(remove=False)
        self._launch()


def start(kind: str, *, durable: bool = False) -> Server:
    """Makes a new server of `kind` in a temporary folder and starts it."""
    if kind not in KINDS:
        raise Failed(f"{kind!r} is not one of {', '.join(KINDS)}")
    account = _account()
    root = _base_folder()
    server = Server(kind=kind, folder=str(root), port=_free_port(), password=secrets.token_urlsafe(18),
                    durable=durable, runs_as=list(account) if account else None)
    try:
        _certificates(root)
        _private(root / "password", server.password + "\n")
        _give(root, account)
        if kind == "postgres":
            _setup_postgres(server, root, account)
        else:
            _setup_mariadb(server, root, account)
    except BaseException:
        server.stop()
        raise
    return server


def _setup_postgres(server: Server, root: Path, account) -> None:
    bin = _postgres_bin()
    _run([str(bin / "initdb"), "-D", str(root / "data"), "-U", ADMIN, f"--pwfile={root / 'password'}",
          "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"], account, what="initdb")
    settings = [
        "listen_addresses = '127.0.0.1'",
        f"unix_socket_directories = '{root}'",
        "max_connections = 300",
        "shared_buffers = 64MB",
        "ssl = on",
        f"ssl_cert_file = '{root / 'server.pem'}'",
        f"ssl_key_file = '{root / 'server.key'}'",
        f"ssl_ca_file = '{root / 'ca.pem'}'",
        "log_min_messages = warning",
    ]
    if not server.durable:
        settings += ["fsync = off", "synchronous_commit = off", "full_page_writes = off"]
    with open(root / "data" / "postgresql.conf", "a") as f:
        f.write("\n".join(settings) + "\n")
    (root / "data" / "pg_hba.conf").write_text(
        "local all all scram-sha-256\n"
        f"hostnossl all {TLS_USER} 127.0.0.1/32 reject\n"
        "host all all 127.0.0.1/32 scram-sha-256\n"
    )
    _give(root, account)
    server._launch()
    server.admin(f"CREATE ROLE {TLS_USER} LOGIN PASSWORD '{server.password}';\n")


def _setup_mariadb(server: Server, root: Path, account) -> None:
    # Temporary files in the server's own folder: servers set up side by side
    # in the shared /tmp have removed each other's bootstrap tables.
    (root / "tmp").mkdir()
    _give(root / "tmp", account)
    args = [_mariadb_bin("mariadb-install-db"), "--no-defaults", f"--datadir={root / 'data'}",
            "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve",
            "--innodb-log-file-size=32M", f"--tmpdir={root / 'tmp'}"]
    if account is not None:
        args.append(f"--user={RUN_AS}")
    _run(args, account, what="mariadb-install-db")
    _give(root, account)
    server._launch()
    # root logs in without a password, so it may log in only through the
    # socket in the server's private folder: the install's root accounts for
    # TCP (127.0.0.1, ::1, the host's name) would let any local user be root.
    sql = ("DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';\n"
           "FLUSH PRIVILEGES;\n"
           f"CREATE USER '{ADMIN}'@'%' IDENTIFIED BY '{server.password}';\n"
           f"GRANT ALL ON *.* TO '{ADMIN}'@'%' WITH GRANT OPTION;\n"
           f"CREATE USER '{TLS_USER}'@'%' IDENTIFIED BY '{server.password}' REQUIRE SSL;\n")
    _run([_mariadb_bin("mariadb"), "--no-defaults", f"--socket={root / 'mysql.sock'}", "-u", "root"],
         None, input=sql, what="mariadb")


def start_all(*, durable: bool = False) -> list[Server]:
    """One server of each kind, started side by side."""
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(len(KINDS)) as pool:
        futures = [pool.submit(start, kind, durable=durable) for kind in KINDS]
    servers, failure = [], None
    for f in futures:
        try:
            servers.append(f.result())
        except BaseException as e:  # noqa: BLE001 - every server started is stopped
            failure = failure or e
    if failure is not None:
        for s in servers:
            s.stop()
        raise failure
    return servers


# -- the command line, for the C++ tests' fixture ------------------------------


def _state(folder: Path) -> Path:
    return folder / "state.json"


def _stop_recorded(folder: Path) -> None:
    """Stops the servers DIR/state.json names, and those of the folders below
    DIR that tests started for themselves."""
    for path in [_state(folder), *folder.glob("*/state.json")]:
        if not path.exists():
            continue
        for entry in json.loads(path.read_text()).get("servers", []):
            Server(**entry).stop()
        path.unlink()
        if path.parent != folder:
            shutil.rmtree(path.parent, ignore_errors=True)


def _write_state(folder: Path, servers: list[Server]) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    path = _state(folder)
    _private(path, json.dumps({"servers": [asdict(s) for s in servers]}))
    # For the C++ tests: the administrator's URL of each server (without a
    # database), its port, its password and the CA that signed it.
    lines = []
    for s in servers:
        lines += [f"{s.kind}={s.url('')}", f"{s.kind}_port={s.port}", f"{s.kind}_password={s.password}",
                  f"{s.kind}_ca={s.ca}"]
    _private(folder / "servers.env", "\n".join(lines) + "\n")


def main(argv: list[str]) -> int:
    if len(argv) < 2 or argv[0] not in ("start", "stop", "restart"):
        print(__doc__, file=sys.stderr)
        return 2
    command, folder = argv[0], Path(argv[1]).resolve()
    try:
        if command == "stop":
            _stop_recorded(folder)
            return 0
        if command == "restart":
            kind = argv[2]
            entries = json.loads(_state(folder).read_text())["servers"]
            servers = [Server(**e) for e in entries]
            for s in servers:
                if s.kind == kind:
                    s.restart()
            _write_state(folder, servers)
            return 0
        _stop_recorded(folder)  # what a run that was killed left behind
        durable = "--durable" in argv[2:]
        servers = start_all(durable=durable)
        _write_state(folder, servers)
        return 0
    except Failed as e:
        print(f"databases: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

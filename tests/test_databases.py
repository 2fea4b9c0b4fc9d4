"""The throw-away database servers of the tests keep their secrets: no root login over TCP, files made
private from their first byte and never through a link, and no password in what they show."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess

import pytest

import databases


def test_the_mariadb_root_logs_in_through_its_socket_only(servers):
    server = servers["mysql"]
    client = databases._mariadb_bin("mariadb")
    over_tcp = subprocess.run([client, "--no-defaults", "--protocol=tcp", "-h", "127.0.0.1", "-P", str(server.port),
                               "-u", "root", "-e", "SELECT 1"], capture_output=True, text=True,
                              env={k: v for k, v in os.environ.items() if k != "MYSQL_PWD"})
    assert over_tcp.returncode != 0, over_tcp.stdout
    assert "Access denied" in over_tcp.stderr
    # The administrator still does, with its password.
    assert server.admin("SELECT 1;\n").strip() == "1"


def test_no_password_is_shown(servers):
    for server in servers.values():
        assert server.password not in repr(server)
    url = "postgres://tavox_admin:s3cr%40t@127.0.0.1:5432/db?sslmode=require&password=other&x=1"
    shown = databases.shown(url)
    assert "s3cr" not in shown and "other" not in shown
    assert shown == "postgres://tavox_admin:***@127.0.0.1:5432/db?sslmode=require&password=***&x=1"
    assert databases.shown("mysql://u@h:1/d?Password=p") == "mysql://u@h:1/d?Password=***"


def test_state_files_are_private_and_never_written_through_a_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    folder = tmp_path / "state"
    folder.mkdir()
    (folder / "state.json").symlink_to(victim)
    server = databases.Server(kind="postgres", folder=str(tmp_path / "none"), port=1, password="pw")
    with pytest.raises(OSError):
        databases._write_state(folder, [server])
    assert victim.read_text() == "keep"
    (folder / "state.json").unlink()
    old = os.umask(0)
    try:
        databases._write_state(folder, [server])
    finally:
        os.umask(old)
    for name in ("state.json", "servers.env"):
        assert stat.S_IMODE((folder / name).stat().st_mode) == 0o600, name


@pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")
def test_giving_a_folder_away_follows_no_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("root's")
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "file").write_text("")
    (tree / "sub" / "link").symlink_to(victim)
    (tree / "dirlink").symlink_to(tmp_path)
    account = (65534, 65534)
    databases._give(tree, account)
    assert (victim.stat().st_uid, tmp_path.stat().st_uid) == (0, 0)
    assert (tree / "sub" / "file").stat().st_uid == 65534
    assert os.lstat(tree / "sub" / "link").st_uid == 65534
    shutil.rmtree(tree)

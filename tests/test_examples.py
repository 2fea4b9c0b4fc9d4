"""The examples run as `make demo` runs them, each in a folder of its own: they finish, print what they
show, and no node logs a warning."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run(script: Path, state: Path) -> str:
    done = subprocess.run([sys.executable, str(script), "--state", str(state)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "WARNING" not in done.stdout + done.stderr, done.stdout + done.stderr
    return done.stdout


def test_the_bank_demo_answers_a_refused_transfer_and_logs_no_warning(tmp_path):
    out = run(EXAMPLES / "demo.py", tmp_path)
    assert "bob cannot send 50: he has 30" in out
    assert "(log)" not in out
    assert "On a cluster of three nodes:" in out and " left; it owned " in out


def test_the_example_service_keeps_its_stock_through_restarts(tmp_path):
    out = run(EXAMPLES / "service" / "run.py", tmp_path)
    for product in ("widget", "gadget", "gizmo"):
        ordered = f"{product}: received 10, 10 in stock; order 1 of 4 reserved, 6 left; asked again: reserved, 6 left"
        assert ordered in out
        assert f"{product}: order 2 of 1000 wants 1000, only 6 in stock: nothing taken" in out
        assert f"{product}: 6 in stock" in out
    # The stock, a durable type, came back from the database after the whole cluster restarted; the count of
    # orders, a collection, outlived one node's restart and not the whole cluster's.
    assert "orders counted (a Counter, kept by its replicas): 3" in out
    assert "orders counted, kept through node 2's restart: 3" in out
    last = out.rstrip().splitlines()[-2:]
    assert last[0].endswith("gizmo: 6 in stock") and "orders counted after the whole cluster restarted: 0" in last[1]
    assert (tmp_path / "shop.db").is_file()

"""The loop inbox and the transport threads: what other threads hand the loop runs there, in order."""

import asyncio
import gc
import os
import threading
import time

import pytest

from tavox import ActorSystem, Cluster, Runtime


async def relayed(runtime, items, *, fail_on=None):
    loop = asyncio.get_running_loop()
    got, done = [], asyncio.Event()

    def receive(item):
        got.append((item, threading.get_ident()))
        if len(got) == len(items):
            done.set()
        if item == fail_on:
            raise ValueError(f"no {item}")

    runtime._relay(loop, items, receive)
    await asyncio.wait_for(done.wait(), 5)
    return got


async def test_closures_pushed_from_transport_threads_run_on_the_loop_in_order():
    runtime = Runtime(threads=2)
    loop = asyncio.get_running_loop()
    watched = len(loop._selector.get_map())
    got = await relayed(runtime, list(range(100)))
    assert [item for item, _ in got] == list(range(100))
    assert {thread for _, thread in got} == {threading.get_ident()}
    # The bell went with the task that pushed: the loop end read the end of
    # the stream, stopped watching its socket and closed it.
    for _ in range(100):
        if len(loop._selector.get_map()) == watched:
            break
        await asyncio.sleep(0.01)
    assert len(loop._selector.get_map()) == watched
    assert runtime._tasks() == 0


async def test_a_failing_closure_reaches_the_exception_handler_and_the_rest_still_run():
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _, context: seen.append(context))
    got = await relayed(Runtime(threads=1), [1, 2, 3], fail_on=2)
    assert [item for item, _ in got] == [1, 2, 3]
    assert len(seen) == 1
    assert seen[0]["message"] == "Exception in a call the transport of tavox handed to the loop"
    assert isinstance(seen[0]["exception"], ValueError) and str(seen[0]["exception"]) == "no 2"


class ReaderlessLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_without_reader_callbacks_gets_its_closures_through_sock_recv():
    loop = ReaderlessLoop()
    try:
        runtime = Runtime(threads=2)
        got = loop.run_until_complete(relayed(runtime, list(range(20))))
        assert [item for item, _ in got] == list(range(20))
        # The chain of receives ends with the bell: nothing is left on the loop.
        loop.run_until_complete(asyncio.sleep(0.05))
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        assert pending == []
    finally:
        loop.close()


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({"threads": 0}, ValueError, "threads is 0, and the transport needs at least one"),
        ({"threads": -1}, TypeError, None),
        ({"threads": 1.5}, TypeError, None),
        ({}, TypeError, None),
    ],
)
def test_runtime_refuses_bad_thread_counts(kwargs, error, text):
    with pytest.raises(error) as raised:
        Runtime(**kwargs)
    if text:
        assert str(raised.value) == text


async def test_systems_share_a_runtime_and_let_it_go():
    runtime = Runtime(threads=1)
    systems = [ActorSystem(runtime=runtime), ActorSystem(runtime=runtime)]
    del systems
    assert runtime._tasks() == 0
    with pytest.raises(TypeError, match="runtime"):
        ActorSystem(runtime=object())


async def test_letting_go_of_the_last_holder_while_tasks_run_returns_at_once():
    runtime = Runtime(threads=1)
    loop = asyncio.get_running_loop()
    got = []
    runtime._relay(loop, list(range(1000)), got.append)
    del runtime
    gc.collect()
    # Whatever was pushed before the threads went still runs; nothing hangs.
    await asyncio.sleep(0.05)
    assert got == sorted(got)


def threads_alive() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("shared", [False, True], ids=["own threads", "runtime"])
async def test_transport_threads_sleep_when_idle_and_end_once_let_go(shared):
    # The transport's workers keep looking for work a while after each
    # handler: a worker that never went to sleep would take a whole core
    # while its node idles, and one that missed the stop would outlive it.
    before = threads_alive()
    runtime = Runtime(threads=2) if shared else None
    async with ActorSystem(cluster=Cluster(bind="127.0.0.1:0"), runtime=runtime) as system:
        assert [m.status for m in system.members] == ["alive"]
        started = time.process_time()
        await asyncio.sleep(1)
        used = time.process_time() - started
    assert used < 0.3, f"an idle node used {used:.2f} s of processor in 1 s"
    del system, runtime
    gc.collect()
    for _ in range(500):
        if threads_alive() <= before:
            break
        await asyncio.sleep(0.01)
    assert threads_alive() <= before

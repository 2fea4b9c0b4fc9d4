"""The Writes test hook: the pages a node writes, in the order written, and one write made to fail."""

import msgpack
import pytest

from tavox import ActorSystem
from durable_fixture import Blob, Erase, Put, blobs


async def test_the_hook_sees_every_page_written_and_fails_one_write_once():
    async with ActorSystem() as system:
        ref = system.ref(blobs, "k")
        await ref.ask(Erase())
        hook = system._writes()
        assert (hook.fail_on, hook.payloads) == (None, [])
        seen = hook.payloads
        assert await ref.ask(Put(Blob(b"1", b"2"))) == "kept"
        assert await ref.ask(Put(Blob(b"3", b"4"))) == "kept"
        # Each write's pages in name order; a deletion shows nothing.
        assert [msgpack.unpackb(p) for p in seen] == [b"1", b"2", b"3", b"4"]
        await ref.ask(Erase())
        assert len(seen) == 4

        hook.fail_on = b"bad"
        assert hook.fail_on == b"bad"
        assert await ref.ask(Put(Blob(b"x", b"bad"))) == "value save failed"
        assert len(seen) == 4 and hook.fail_on is None
        assert await ref.ask(Put(Blob(b"x", b"bad"))) == "kept"
        assert [msgpack.unpackb(p) for p in seen[4:]] == [b"x", b"bad"]

        hook.fail_on = [98, 97, 100]
        assert hook.fail_on == b"bad"
        hook.fail_on = None
        assert hook.fail_on is None
        with pytest.raises(TypeError, match="page is 'bad', which is not bytes"):
            hook.fail_on = "bad"

        # A second hook takes the first one's place.
        second = system._writes()
        await ref.ask(Put(Blob(b"5", b"6")))
        assert len(seen) == 6 and len(second.payloads) == 2
        with pytest.raises(TypeError):
            type(second)()

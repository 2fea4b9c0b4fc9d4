"""The package's cluster settings: defaults, and every value that would break a node refused where it is
written, naming the field."""

from datetime import timedelta

import pytest

from tavox import TLS, Cluster, Compression, Limits, Overlay, address

ZERO = timedelta(0)
NEGATIVE = timedelta(seconds=-1)


def test_defaults():
    c = Cluster(bind="127.0.0.1:0")
    assert (c.name, c.seeds, c.advertise, c.tls) == ("tavox", (), None, None)
    assert (c.heartbeat, c.suspect_after, c.dead_after, c.remove_after, c.anti_entropy) == (
        timedelta(seconds=1),
        timedelta(seconds=5),
        timedelta(seconds=10),
        timedelta(seconds=60),
        timedelta(seconds=10),
    )
    assert c.overlay == Overlay(
        graft_after=timedelta(milliseconds=500), shuffle_every=timedelta(seconds=30), active=5, passive=30,
        join_walk=6, passive_walk=3,
    )
    assert c.compression == Compression(codecs=None, min_bytes=4096)
    assert c.limits == Limits(frame=262144, message=4194304, window=262144)


def test_sequences_are_kept_as_tuples_and_paths_as_text(tmp_path):
    c = Cluster(bind="[::1]:7000", seeds=["a:1", "b.example:65535"], compression=Compression(codecs=["lz4"]))
    assert c.seeds == ("a:1", "b.example:65535") and c.compression.codecs == ("lz4",)
    tls = TLS(cert=tmp_path / "c.pem", key=tmp_path / "k.pem", ca=tmp_path / "ca.pem", require_client_cert=True)
    assert tls.cert == str(tmp_path / "c.pem") and tls.ca == str(tmp_path / "ca.pem")
    assert Compression(codecs=[]).codecs == ()
    assert Cluster(bind="h:1", remove_after=None, suspect_after=ZERO).remove_after is None
    assert Cluster(bind="h:1", advertise="h" * 254 + ":7000").advertise == "h" * 254 + ":7000"


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: Cluster(bind="nowhere"), ValueError, "bind is 'nowhere', which is not a host:port"),
        (lambda: Cluster(bind="h:65536"), ValueError, "bind is 'h:65536'"),
        (lambda: Cluster(bind=":80"), ValueError, "bind is ':80'"),
        (lambda: Cluster(bind=7000), TypeError, "bind is 7000, which is not a host:port text"),
        (lambda: Cluster(bind="h:1", seeds="h:2"), TypeError, "seeds is 'h:2'"),
        (lambda: Cluster(bind="h:1", seeds=["h:2", "h"]), ValueError, "seeds is 'h'"),
        (lambda: Cluster(bind="h:1", advertise="h:x"), ValueError, "advertise is 'h:x'"),
        (lambda: Cluster(bind="h:1", advertise="h" * 255 + ":7000"), ValueError,
         "which is longer than the 259 bytes an address may have"),
        (lambda: Cluster(bind="h:1", heartbeat=ZERO), ValueError,
         "heartbeat is 0:00:00, and a period of zero would never wait between two rounds"),
        (lambda: Cluster(bind="h:1", anti_entropy=ZERO), ValueError, "anti_entropy is 0:00:00, and a period"),
        (lambda: Cluster(bind="h:1", dead_after=NEGATIVE), ValueError, "dead_after is -1 day, 23:59:59, which is negative"),
        (lambda: Cluster(bind="h:1", dead_after=ZERO), ValueError,
         "dead_after is 0:00:00, and a member suspected for no time at all would be taken for dead at once"),
        (lambda: Cluster(bind="h:1", suspect_after=5), TypeError, "suspect_after is 5, which is not a timedelta"),
        (lambda: Cluster(bind="h:1", overlay=None), TypeError, "overlay is None, which is not an instance of Overlay"),
        (lambda: Cluster(bind="h:1", tls="x"), TypeError, "tls is 'x', which is not an instance of TLS"),
        (lambda: Cluster(bind="h:1", address_map=3), TypeError, "address_map is 3, which cannot be called"),
        (lambda: Overlay(graft_after=ZERO), ValueError, "overlay.graft_after is 0:00:00, and a period"),
        (lambda: Overlay(shuffle_every=ZERO), ValueError, "overlay.shuffle_every is 0:00:00, and a period"),
        (lambda: Overlay(active=0), ValueError, "overlay.active is 0, and a view of no member holds no peer"),
        (lambda: Overlay(passive=0), ValueError, "overlay.passive is 0"),
        (lambda: Overlay(join_walk=2**32), ValueError, "overlay.join_walk is 4294967296"),
        (lambda: Overlay(passive_walk=-1), ValueError, "overlay.passive_walk is -1"),
        (lambda: Limits(message=65536), ValueError,
         "limits.message is 65536, which leaves no room for a part of a state: it must be more than 65536"),
        (lambda: Limits(message=2**32 - 256), ValueError,
         "limits.message is 4294967040, which is more than a connection can carry: it must be at most 4294967039"),
        (lambda: Limits(message=2**64), ValueError, "limits.message is 18446744073709551616, which is more"),
        (lambda: Limits(frame=0), ValueError, "limits.frame is 0, which is not between 1 and 4294967295"),
        (lambda: Limits(window=2**32), ValueError, "limits.window is 4294967296"),
        (lambda: Limits(frame=1.5), TypeError, "limits.frame is 1.5, which is not an int"),
        (lambda: Compression(codecs=["zstd", "brotli"]), ValueError,
         "compression codec 'brotli' is not one of zstd, lz4, zlib"),
        (lambda: Compression(codecs="zstd"), TypeError, "compression.codecs is 'zstd'"),
        (lambda: Compression(min_bytes=-1), ValueError, "compression.min_bytes is -1"),
        (lambda: TLS(cert="c", key=None), TypeError, "tls.key is None, which is not a path"),
        (lambda: TLS(cert="c", key="k", require_client_cert=True), ValueError,
         "tls.require_client_cert needs tls.ca"),
    ],
)
def test_refused(make, error, text):
    with pytest.raises(error) as raised:
        make()
    assert text in str(raised.value)


def test_address_names_the_argument():
    assert address("seeds", "localhost:7400") == "localhost:7400"
    with pytest.raises(ValueError, match="^seeds is 'localhost', which is not a host:port$"):
        address("seeds", "localhost")

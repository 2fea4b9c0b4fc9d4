// The complete configuration of one node: where it listens and whom it
// contacts first, the cluster name and TLS settings it presents, the
// transport limits, the membership and overlay timings, and the node-wide
// write, leave and retry settings. A plain value: the start takes it and
// hands each field to the service that uses it; nothing reads it afterwards.
// It checks nothing: the producers refuse negative durations and zero periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavox/core/backoff.hpp"
#include "tavox/net/compress.hpp"
#include "tavox/net/limits.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/net/tls.hpp"

namespace tavox::node::node {

using Duration = std::chrono::nanoseconds;

struct Cluster {
    // "host:port" the node listens on; a client does not listen.
    std::string bind;
    // Addresses contacted to join.
    std::vector<std::string> seeds;
    // Sent in the hello; nodes of different names refuse each other.
    std::string name = "tavox";
    // The address other nodes dial; none: the bind host with the bound port.
    std::optional<std::string> advertise;
    // None: plain TCP.
    std::optional<net::tls::Tls> tls;
    // Offered in the hello in preference order; none offers zstd, lz4, zlib.
    std::optional<std::vector<net::compress::Name>> codecs;
    // The limit of a replicated write, and how long a routed command may wait
    // for its key when its actor type sets no write time-out of its own.
    Duration write_timeout = std::chrono::seconds(5);
    // How long a graceful leave waits for outgoing handoffs; also the burial delay.
    Duration leave_timeout = std::chrono::seconds(30);
    // The handoff's resends.
    core::backoff::Backoff backoff{2.0, core::backoff::Duration{0, 100'000'000}, core::backoff::Duration{10, 0}};
    // Membership timings. None keeps dead members.
    std::optional<Duration> remove_after = std::chrono::seconds(60);
    Duration heartbeat = std::chrono::seconds(1);
    Duration suspect_after = std::chrono::seconds(5);
    // Half of it is how long a node without a majority keeps owning keys.
    Duration dead_after = std::chrono::seconds(10);
    Duration anti_entropy = std::chrono::seconds(10);
    Duration graft_after = std::chrono::milliseconds(500);
    Duration shuffle_every = std::chrono::seconds(30);
    net::limits::Limits limits;
    // Overlay sizes.
    std::uint64_t active = 5;
    std::uint64_t passive = 30;
    std::uint32_t join_walk = 6;
    std::uint32_t passive_walk = 3;
    // The smallest data chunk the transport compresses.
    std::uint64_t min_bytes = 4096;
    // Maps an address about to be dialled to the address to dial.
    net::pool::AddressMap address_map;
    // Told why a dial failed: no connection, or a break at TLS or at the hello.
    net::pool::OnFailure on_failure;

    // The defaults, listening on `bind`.
    static Cluster at(std::string bind);

    // How long a node without a majority keeps acting as an owner: half of
    // `dead_after`, exactly.
    Duration grace() const { return dead_after / 2; }
    // How long a member bars other owners from the keys it promised a node
    // after it last heard from that node: shorter than `dead_after`, so
    // that the keys of a node that crashed are free before the others take
    // it for dead.
    Duration hold() const { return dead_after / 2; }
};

}  // namespace tavox::node::node

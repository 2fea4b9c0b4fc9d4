// The cluster bridge: the node configuration read from the settings objects,
// the host of the node task on the event loop, joining and leaving a cluster,
// and the queries whose answers the node task gives on the transport threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/store.hpp>
#include <tavox/net/compress.hpp>
#include <tavox/net/limits.hpp>
#include <tavox/net/tls.hpp>
#include <tavox/node/node/cluster.hpp>
#include <tavox/node/node/handle.hpp>
#include <tavox/node/node/kind.hpp>
#include <tavox/node/replication/service/storing.hpp>

namespace tavox::py::actor {
struct Definition;
}
namespace tavox::py::node {
struct Node;
struct Settings;
}  // namespace tavox::py::node

namespace tavox::py::node::cluster {

namespace nb = nanobind;
using Config = tavox::node::node::Cluster;
using Handle = tavox::node::node::Node;

// ---- What the replicas hold for a key, handed to the activation that takes it.

struct Taken {
    std::mutex mutex;
    std::optional<core::store::Held> held;
};

void add(nb::module_& m);
nb::object make_taken(std::optional<core::store::Held> held);
// Takes the record out of a Taken; TypeError for another object.
std::optional<core::store::Held> taken(nb::handle object);

// ---- The settings readers. Each raises the first error met, naming the setting.

// A timedelta that paces a repeating round: neither negative nor zero.
std::chrono::nanoseconds every(const char* name, nb::handle value);
// None: plain TCP.
std::optional<net::tls::Tls> tls(nb::handle value);
// The codecs of `compression.codecs`, None: the default offer.
std::optional<std::vector<net::compress::Name>> compressed(nb::handle compression);
// frame, message and window, with the fixed transport durations.
net::limits::Limits limits(nb::handle value);
// The node configuration of a system: every field from `cluster`, its nested
// objects and the system's settings, without an address map.
Config settings(nb::handle cluster, const Settings& system);

// The settings of an actor type as the node task keeps them.
tavox::node::node::Kind kind(const actor::Definition& definition);

// ---- Joining and leaving.

struct Joined;

// A node in its cluster: its record and the published node handle.
struct Entered {
    std::shared_ptr<Joined> joined;
    Handle node;
};

// Takes the transport threads, opens the loop inbox, builds the host and the
// record, spawns the start, and puts the record in the node's cluster slot.
// `future` settles with `owner` once the node joined, or with Refused.
void enter(const std::shared_ptr<Node>& node, Config config, nb::handle address_map, nb::handle loop,
           nb::handle future, nb::handle owner, bool hosting);
// Stops the node task, gracefully or by abort, then settles `exit` on the loop
// (or, without one, joins again: the cluster removed the node).
void leave(const std::shared_ptr<Joined>& joined, const std::shared_ptr<Node>& node, bool abort, nb::handle exit);
// Aborts the start if it still runs and lets the transport threads go.
void shutdown(Joined& joined);

// ---- Queries answered by the node task, settling a future of the loop.

void placed(const Entered& entered, nb::handle future, std::string actor, std::string key);
void stored(const Entered& entered, nb::handle future);
// Take (Taken), write or delete (None); a failure sets Unavailable, Fencing or MessageTooLarge.
void activate(const Entered& entered, nb::handle future, std::string actor, std::string key,
              std::optional<core::store::Pages> initial);
void commit(const Entered& entered, nb::handle future, std::string actor, std::string key, std::uint64_t activation,
            core::store::Pages pages, bool active);
void delete_(const Entered& entered, nb::handle future, std::string actor, std::string key,
             std::uint64_t activation, bool active);

}  // namespace tavox::py::node::cluster

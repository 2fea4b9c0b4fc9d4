// The readers of the cluster settings objects: each attribute read in a fixed
// order into the node configuration, every value checked on the way. Each
// raises the first error met, naming the setting.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/net/compress.hpp>
#include <tavox/net/limits.hpp>
#include <tavox/net/tls.hpp>

#include "node/cluster/mod.hpp"

namespace tavox::py::node::cluster {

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

}  // namespace tavox::py::node::cluster

// Calls of the durable store object a user gives a system: load, save and drop,
// each awaited on the loop under its time limit, with the texts their failures
// are reported with. The node's local flush and the cluster's store requests
// both come through here.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <tavox/core/durability.hpp>
#include <tavox/core/store.hpp>

namespace tavox::py::node::storage {

namespace nb = nanobind;
using core::store::Storage;
using core::store::Stored;

// What one call gave: a record for a load that found one, nothing for every
// other success, or the text of its failure.
using Answer = core::store::Carried;

// A durable type's setting, and the seconds a store call may take.
struct Durable {
    core::durability::Setting setting;
    double limit = 0;
};
// Runs once, on the loop.
using Completion = std::move_only_function<void(Answer)>;

inline constexpr std::string_view no_store =
    "this system has no store, which a durable type needs: pass store= to its ActorSystem";

// Calls the method of `store` for the operation and hands its outcome to
// `done`: at once when the call fails before there is anything to await,
// else when the awaited call ends. Returns the future that is awaited, or
// None when `done` already ran; raises (and drops `done` uncalled) when
// asyncio itself fails.
nb::object perform(nb::handle store, const std::string& actor, const std::string& key, double limit,
                   const Storage& operation, Completion done);

// The loop's time (seconds) as an instant of the durability policy.
core::durability::Instant instant(double seconds);

// The failure text of what a store call raised. A password the text names in
// a URL or a `password=` pair is left out.
std::string described(nb::handle exception, double limit);

// A load's answer: None, or a (version, state) pair.
Answer record(nb::handle value);

// The text with the passwords of URLs and of `password=` pairs masked.
std::string masked(std::string text);

}  // namespace tavox::py::node::storage

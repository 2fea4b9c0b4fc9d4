// The `Writes` test hook: the pages a node writes, for a test that has to see
// them, and a page whose write fails once.
#pragma once

#include <mutex>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/core/bytes.hpp>
#include <tavox/core/store.hpp>

namespace tavox::py::node::writes {

namespace nb = nanobind;

struct Writes {
    nb::object payloads;  // a list, never replaced
    std::mutex mutex;
    std::optional<core::bytes::Bytes> fail_on;
};

void add(nb::module_& m);
nb::object make();

// Shows a write's pages to the hook: ValueError "value save failed" (and
// `fail_on` cleared) when a page carries `fail_on` as a msgpack binary,
// otherwise every page's bytes appended to `payloads` in name order.
void shown(nb::handle hook, const core::store::Pages& pages);

}  // namespace tavox::py::node::writes

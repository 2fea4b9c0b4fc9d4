// Pending replies by request id, and the drawing of new ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/mailbox.hpp>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::replies {

namespace nb = nanobind;

struct Waiting {
    nb::object future;
    nb::object schema;  // null: the answer is handed over as bytes
    std::uint32_t root = 0;
    double deadline = 0;  // loop time at which the ask times out
    std::optional<std::pair<std::string, std::string>> target;
    std::optional<core::mailbox::Deliver> copy;
};

struct Replies {
    std::unordered_map<std::int64_t, Waiting> pending;

    // A new request id, drawn from the system's random source and not
    // pending: whoever names an ask's id answers it, so ids are not
    // counted, where a peer could guess them.
    std::int64_t draw() const;

    void wait(std::int64_t id, Waiting waiting) { pending.insert_or_assign(id, std::move(waiting)); }
    std::optional<Waiting> forget(std::int64_t id);
    std::vector<Waiting> abandon();
};

// Arms the time-out of an ask.
void armed(Node& node, std::int64_t id, double seconds);
// Withdraws an ask whose entry was already forgotten.
void cancel(Node& node, std::int64_t id, Waiting waiting);

}  // namespace tavox::py::node::replies

// How an activation, a commit or a deletion failed: what its caller is
// answered with, and what a WriteFailed event reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavox::node::replication::service {

struct Failure {
    // In this order: the Python side raises Unavailable, Fencing and
    // MessageTooLarge for them.
    enum class Kind : std::uint8_t { unavailable = 0, fenced = 1, too_large = 2 };

    Kind kind = Kind::unavailable;
    std::string message;

    bool operator==(const Failure&) const = default;
};

// "unavailable", "fenced" or "too_large", as observers see the kind.
std::string_view name(Failure::Kind kind);

}  // namespace tavox::node::replication::service

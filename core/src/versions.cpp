/*
 * Orders epochs by round and node incarnation, and stamps by version after those.
 */
#include "tavox/core/versions.hpp"

#include <tuple>

namespace tavox::core::versions {

bool Epoch::lower(const Epoch& a, const Epoch& b) {
    return std::tie(a.round, a.node.incarnation) < std::tie(b.round, b.node.incarnation);
}

bool Stamp::before(const Stamp& a, const Stamp& b) {
    if (a.epoch.round != b.epoch.round) return a.epoch.round < b.epoch.round;
    if (a.epoch.node.incarnation < b.epoch.node.incarnation) return true;
    // With the same round and incarnation but different addresses, neither stamp is before the
    // other; older ignores the address and goes on to the version.
    if (a.epoch.node != b.epoch.node) return false;
    return a.version < b.version;
}

bool Stamp::older(const Stamp& a, const Stamp& b) {
    return std::tie(a.epoch.round, a.epoch.node.incarnation, a.version) <
           std::tie(b.epoch.round, b.epoch.node.incarnation, b.version);
}

}  // namespace tavox::core::versions

/*
 * Remembers recent sends in two generations: note fills the current set, and at capacity_ entries
 * moves it over the previous one, so went recalls at least the latest capacity_ distinct entries,
 * or all if fewer.
 */
#include "tavox/node/routing/sent.hpp"

namespace tavox::node::routing::sent {

namespace {

void framed(std::string& out, std::string_view part) {
    // The length goes first so that "ab" with "c" differs from "a" with "bc".
    auto n = part.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(part);
}

}  // namespace

std::string Sent::entry(std::string_view actor, std::string_view key, const NodeId& to) {
    std::string out;
    out.reserve(actor.size() + key.size() + 64);
    framed(out, actor);
    framed(out, key);
    framed(out, to.address ? std::string_view(*to.address) : std::string_view());
    // Tells a missing address from an empty one.
    out.push_back(to.address ? '+' : '-');
    out.append(reinterpret_cast<const char*>(to.incarnation.data()), to.incarnation.size());
    return out;
}

void Sent::note(std::string_view actor, std::string_view key, const NodeId& to) {
    if (current_.size() >= capacity_) {
        previous_ = std::move(current_);
        current_.clear();
    }
    current_.insert(entry(actor, key, to));
}

bool Sent::went(std::string_view actor, std::string_view key, const NodeId& to) const {
    auto e = entry(actor, key, to);
    return current_.contains(e) || previous_.contains(e);
}

}  // namespace tavox::node::routing::sent

#include "tavox/node/node/unkept.hpp"

#include <vector>

namespace tavox::node::node {

namespace {

// What an entry holds, in bytes: its names and its pages, staged ones too.
std::uint64_t cost(std::string_view actor, std::string_view key, const core::replication::replica::Entry* e) {
    std::uint64_t out = actor.size() + key.size();
    if (!e) return out;
    for (const auto& [name, page] : e->pages) out += name.size() + page.size();
    if (e->staged)
        for (const auto& [name, page] : e->staged->pages) out += name.size() + page.size();
    return out;
}

}  // namespace

std::optional<core::replication::messages::Reply> Unkept::hold(const core::replication::messages::Request& request, const Replica& replica, const core::node::NodeId& from) {
    namespace messages = core::replication::messages;
    if (!std::holds_alternative<messages::Prepare>(request) && !std::holds_alternative<messages::Accept>(request))
        return std::nullopt;
    if (!aside_) aside_.emplace(replica.node(), replica.budget());
    Name name{messages::actor_of(request), messages::key_of(request)};
    auto reply = aside_->receive(request, true, from);
    (void)aside_->tombstones();  // a deleted state buries nothing until it is kept
    const std::uint64_t now = cost(name.first, name.second, aside_->entry(name.first, name.second));
    if (auto it = held_.find(name); it != held_.end()) {
        bytes_ = bytes_ - it->second + now;
        it->second = now;
    } else {
        bytes_ += now;
        held_.emplace(name, now);
        order_.push_back(name);
    }
    // The key held longest goes first; this one last, when it alone is too much.
    while (!order_.empty() && (held_.size() > limit || bytes_ > room_)) {
        const Name oldest = order_.front();
        order_.pop_front();
        if (auto it = held_.find(oldest); it != held_.end()) {
            bytes_ -= it->second;
            held_.erase(it);
            aside_->drop(oldest.first, oldest.second);
        }
    }
    return reply;
}

void Unkept::move(const Name& name, Replica& replica) {
    auto it = held_.find(name);
    if (it == held_.end()) return;
    // The whole state in one copy: installed part by part, each would
    // replace the pages of the one before.
    if (const auto* e = aside_->entry(name.first, name.second))
        replica.install(name.first,
                        core::replication::messages::Copy{name.second, e->accepted, e->promised, e->pages, 0, true});
    aside_->drop(name.first, name.second);
    bytes_ -= it->second;
    held_.erase(it);
    std::erase(order_, name);
}

void Unkept::settle(std::string_view actor, std::string_view key, Replica& replica) {
    if (held_.empty()) return;
    move(Name{std::string(actor), std::string(key)}, replica);
}

void Unkept::settle(Replica& replica, const Keeps& keeps) {
    if (held_.empty()) return;
    std::vector<Name> kept;
    for (const auto& [name, _] : held_)
        if (keeps(name.first, name.second)) kept.push_back(name);
    for (const auto& name : kept) move(name, replica);
}

}  // namespace tavox::node::node

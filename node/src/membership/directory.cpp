#include "tavox/node/membership/directory.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "tavox/core/broken.hpp"
#include "tavox/core/rolls.hpp"
#include "tavox/node/membership/entropy.hpp"

namespace tavox::node::membership::directory {

using core::membership::table::Record;
using core::membership::table::Status;

Directory Directory::new_(NodeId own, std::vector<std::string> seeds, std::optional<std::uint64_t> entropy) {
    std::uint64_t mix = entropy ? *entropy : entropy::unpredictable();
    return Directory(std::move(own), std::move(seeds), core::rolls::seed(entropy::split(mix)));
}

Directory::Directory(NodeId own, std::vector<std::string> seeds, std::uint64_t rolls)
    : seeds_(std::move(seeds)), own_(std::move(own)), rolls_(rolls) {
    if (seeds_.empty()) core::broken::invariant("a client reaches a cluster only through a seed");
}

std::vector<Member> Directory::members() const {
    std::vector<Member> list = listed_;
    for (auto& m : list) {
        if (unreached_.contains(m.node)) {
            m.status = Status::dead;
        }
    }
    return list;
}

std::vector<Outgoing> Directory::take() { return std::exchange(outgoing_, {}); }

bool Directory::changed() { return std::exchange(changed_, false); }

std::vector<Transition> Directory::transitions() { return std::exchange(transitions_, {}); }

void Directory::question(Target target) {
    outgoing_.push_back(Outgoing{std::move(target), wire::Message{wire::Sender{own_}, wire::Body{wire::Sync{}}}});
}

void Directory::ask() {
    std::vector<NodeId> candidates;
    for (const auto& m : members()) {
        if (m.status == Status::alive) {
            candidates.push_back(m.node);
        }
    }
    Target target;
    if (answered_ && !candidates.empty()) {
        target = net::pool::Node{candidates[core::rolls::pick(rolls_, candidates.size())]};
    } else {
        target = net::pool::Address{seeds_[core::rolls::pick(rolls_, seeds_.size())]};
    }
    answered_ = false;
    question(std::move(target));
    for (const auto& node : unreached_) {
        question(net::pool::Node{node});
    }
}

void Directory::receive(core::bytes::ByteView payload, const std::optional<NodeId>& from, double /*now*/) {
    auto decoded = wire::decode(payload);
    if (!decoded) {
        return;
    }
    auto* reply = std::get_if<wire::SyncReply>(&decoded->body);
    if (!reply) {
        return;
    }
    const auto* record = std::get_if<Record>(&decoded->sender);
    const NodeId& sender = record ? record->node : std::get<NodeId>(decoded->sender);
    // Only the node of the connection speaks for itself; another sender
    // could otherwise take any member out of the unreached set.
    if (!from || sender != *from) {
        return;
    }

    std::vector<Member> old = members();
    // A reply that brings back a live member after none ends the seeking:
    // the next one starts from the first pause again.
    bool lonely = !reaches();
    answered_ = true;
    unreached_.erase(sender);

    // Nodes are looked up in maps, not in lists: a reply of n records costs
    // n lookups, not n times n comparisons. (A node a reply lists twice is
    // looked up as its first listing.)
    std::vector<Member> fresh;
    std::unordered_map<NodeId, Status> listed_now;
    for (auto& r : reply->records) {
        if (r.status != Status::left) {
            listed_now.emplace(r.node, r.status);
            fresh.push_back(Member{std::move(r.node), r.status, std::move(r.types)});
        }
    }
    std::erase_if(unreached_, [&](const NodeId& node) {
        auto it = listed_now.find(node);
        return it == listed_now.end() || it->second == Status::dead;
    });
    listed_ = std::move(fresh);
    std::vector<Member> now_listed = members();

    std::unordered_map<NodeId, Status> before;
    for (const auto& m : old) before.emplace(m.node, m.status);
    std::unordered_map<NodeId, Status> after;
    for (const auto& m : now_listed) after.emplace(m.node, m.status);
    for (const auto& m : now_listed) {
        auto was = before.find(m.node);
        if (was == before.end() || was->second != m.status) {
            transitions_.push_back(Transition{
                m.node, was != before.end() ? std::optional<Status>(was->second) : std::nullopt, m.status});
        }
    }
    for (const auto& m : old) {
        if (!after.contains(m.node)) {
            transitions_.push_back(Transition{m.node, m.status, Status::left});
        }
    }
    joined_ = true;
    changed_ = true;
    if (lonely && reaches()) {
        sought_.reset();
        pause_ = first_pause;
    }
}

bool Directory::unreached(const NodeId& node, double now) {
    auto it = std::find_if(listed_.begin(), listed_.end(), [&](const Member& m) { return m.node == node; });
    if (it != listed_.end() && it->status != Status::dead && unreached_.insert(node).second) {
        transitions_.push_back(Transition{node, it->status, Status::dead});
        changed_ = true;
        // The last live member it knew is gone: the cluster may have
        // restarted on new nodes, which only the seeds can tell of. A fresh
        // loss starts from the first pause.
        if (!reaches()) {
            sought_.reset();
            pause_ = first_pause;
            seek(now);
        }
    }
    // A client has no other way to learn that the node is gone: its pending
    // requests there fail at once.
    return true;
}

void Directory::lost(const NodeId& node) {
    auto it = std::find_if(listed_.begin(), listed_.end(), [&](const Member& m) { return m.node == node; });
    if (it != listed_.end()) {
        question(net::pool::Node{node});
    }
}

bool Directory::reaches() const {
    return std::any_of(listed_.begin(), listed_.end(),
                       [&](const Member& m) { return m.status == Status::alive && !unreached_.contains(m.node); });
}

void Directory::seeds(double now) {
    sought_ = now;
    answered_ = false;
    for (const auto& seed : seeds_) question(net::pool::Address{seed});
}

void Directory::seek(double now) {
    if (sought_ && now - *sought_ < pause_) return;
    if (sought_) pause_ = std::min(pause_ * 2, longest_pause);
    seeds(now);
}

void Directory::missed(double now) {
    if (reaches()) {
        // A type no live member hosts, as this client sees them: the list
        // may be stale; asked again as the pause allows.
        seek(now);
        return;
    }
    // A command waits for a live member: the seeds are asked at once, at
    // most once a first pause, whatever the probes' pause has grown to.
    if (sought_ && now - *sought_ < first_pause) return;
    seeds(now);
}

void Directory::probe(double now) {
    // Without a live member (not joined yet, or every one unreached): the
    // seeds again, once the pause is over.
    if (!reaches()) seek(now);
}

}  // namespace tavox::node::membership::directory

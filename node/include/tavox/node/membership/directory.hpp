// The membership component of a client: no record of its own, no gossip, no
// overlay. It asks one node at a time for its member records with an empty
// Sync and takes each SyncReply as the new member list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavox/node/membership.hpp"
#include "tavox/node/membership/service.hpp"

namespace tavox::node::membership::directory {

using service::Member;
using service::Outgoing;
using service::Target;

class Directory final : public Members {
public:
    // `seeds` is never empty (the client refuses to start without one).
    // `entropy` seeds the random choices; without it the system's random
    // source does.
    static Directory new_(NodeId own, std::vector<std::string> seeds,
                          std::optional<std::uint64_t> entropy = std::nullopt);

    std::vector<Member> members() const override;
    std::vector<Outgoing> take() override;
    void receive(core::bytes::ByteView payload, const std::optional<NodeId>& from, double now) override;
    bool changed() override;
    void mark() override { changed_ = true; }
    bool joined() const override { return joined_; }
    std::vector<Transition> transitions() override;
    void join() override { ask(); }
    void anti_entropy() override { ask(); }
    bool unreached(const NodeId& node, double now) override;
    bool removed() const override { return false; }
    bool majority() const override { return false; }
    void probe(double) override {}
    void expire(double) override {}
    void graft(double) override {}
    void shuffle(double) override {}
    void know(Types, double) override {}
    void leave(double) override {}
    void depart(double) override {}
    void heard(const NodeId&, double) override {}
    void lost(const NodeId& node) override;
    void refresh() override { ask(); }

    // Queues an empty Sync to the target.
    void question(Target target);
    // Asks a random alive listed member when the last question was answered,
    // else a random seed; and every unreached member again.
    void ask();

    const std::vector<Member>& listed() const { return listed_; }

private:
    Directory(NodeId own, std::vector<std::string> seeds, std::uint64_t rolls);

    std::vector<std::string> seeds_;
    std::vector<Member> listed_;
    std::vector<Transition> transitions_;
    std::vector<Outgoing> outgoing_;
    NodeId own_;
    std::unordered_set<NodeId> unreached_;
    std::uint64_t rolls_;
    bool answered_ = false;
    bool joined_ = false;
    bool changed_ = false;
};

}  // namespace tavox::node::membership::directory

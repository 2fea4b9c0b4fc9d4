// The membership component of a client: no record of its own, no gossip, no
// overlay. It asks one node at a time for its member records with an empty
// Sync and takes each SyncReply as the new member list. A client that knows
// no live member (every one unreached: the whole cluster restarted) counts as
// not joined, so that its commands wait for the list rather than fail: it asks
// its seeds at once when it loses the last one, again whenever a command
// waits for it (at most once a `first_pause`), and at each probe, its pause
// doubling from `first_pause` up to `longest_pause` until a reply brings a
// live member back.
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
    bool joined() const override { return joined_ && reaches(); }
    std::vector<Transition> transitions() override;
    void join() override { ask(); }
    void anti_entropy() override { ask(); }
    bool unreached(const NodeId& node, double now) override;
    bool removed() const override { return false; }
    bool majority() const override { return false; }
    void probe(double now) override;
    void expire(double) override {}
    void graft(double) override {}
    void shuffle(double) override {}
    void know(Types, double) override {}
    void leave(double) override {}
    void depart(double) override {}
    void heard(const NodeId&, double) override {}
    void lost(const NodeId& node) override;
    void refresh() override { ask(); }
    void missed(double now) override;

    // Queues an empty Sync to the target.
    void question(Target target);
    // Asks a random alive listed member when the last question was answered,
    // else a random seed; and every unreached member again.
    void ask();

    // Asks every seed, unless it did so less than the pause ago.
    void seek(double now);
    // Whether a listed member is alive and reached.
    bool reaches() const;

    const std::vector<Member>& listed() const { return listed_; }

    static constexpr double first_pause = 0.1;
    static constexpr double longest_pause = 5.0;

private:
    // Asks every seed now.
    void seeds(double now);

    Directory(NodeId own, std::vector<std::string> seeds, std::uint64_t rolls);

    std::vector<std::string> seeds_;
    std::vector<Member> listed_;
    std::vector<Transition> transitions_;
    std::vector<Outgoing> outgoing_;
    NodeId own_;
    std::unordered_set<NodeId> unreached_;
    std::uint64_t rolls_;
    std::optional<double> sought_;  // when the seeds were last asked by `seek`
    double pause_ = first_pause;
    bool answered_ = false;
    bool joined_ = false;
    bool changed_ = false;
};

}  // namespace tavox::node::membership::directory

// Where each key lives as this node sees it: the ring of all members, the
// replicas, owner and destination of a key, pinned keys, and the ring
// transitions of each actor type that bring key ranges to this node (steps),
// which the handoff carries out and releases.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/node/membership/service.hpp"

namespace tavox::node::placement {

using core::node::NodeId;
using core::placement::Range;
using core::placement::Ring;
using membership::service::Member;
using membership::service::Status;

// One ring transition of one actor type that brings `ranges` to this node.
struct Step {
    std::string actor;
    Ring from, to;
    std::vector<Range> ranges;
    bool operator==(const Step&) const = default;
};

// The replica count of every actor type the node knows; none: every member
// keeps the type (one that could not be resolved gets none).
class Counts {
public:
    // The most types kept without a count. A member hosts types this node
    // may not have, and any peer may name them here; each is kept for good
    // (a ring of its own, the handoff's ranges), and a member that starts
    // again hosts new ones, so past this many a further one stays unknown.
    static constexpr std::size_t uncounted_limit = 1024;

    void learn(std::string_view actor, std::uint64_t replicas);
    // Records the type with no count, unless it is known already or
    // `uncounted_limit` types are kept so.
    void give_up(std::string_view actor);
    bool contains(std::string_view actor) const { return counts_.contains(actor); }
    // The count of a known type; none for a type given up or unknown.
    std::optional<std::uint64_t> count(std::string_view actor) const;
    const std::map<std::string, std::optional<std::uint64_t>, std::less<>>& all() const { return counts_; }

private:
    std::map<std::string, std::optional<std::uint64_t>, std::less<>> counts_;
    std::size_t uncounted_ = 0;
};

// Whether the transfer of a step is still bringing a key to this node.
class Transfers {
public:
    virtual ~Transfers() = default;
    virtual bool receiving(const Step& step, std::string_view key) const = 0;
};

// The tokens of the keys placed lately: hashing a key costs more than the
// rest of placing it, and the commands of an actor come to the same key
// again and again. A fixed table, one key a slot, the newest key kept; long
// names are hashed each time rather than kept. A slot holds its names: a
// short key is looked up in one cache line.
class Tokens {
public:
    // What is kept of a key: its token, and where `Placement` last found its
    // first available replica on its ring, good while `epoch` is current.
    struct Kept {
        core::placement::Token token = 0;
        std::uint64_t epoch = 0;  // 0: nothing found yet
        std::uint32_t width = 0;
        std::int32_t first = -1;  // a member index of the ring; -1: none
    };

    core::placement::Token of(std::string_view actor, std::string_view key) { return kept(actor, key).token; }
    // The key's entry; a key too long to keep gets one that keeps nothing.
    Kept& kept(std::string_view actor, std::string_view key);

    static constexpr std::size_t slots = 4096;
    // The most bytes of actor and key together that a slot keeps.
    static constexpr std::size_t longest = 101;

private:
    struct alignas(64) Slot {
        Kept kept;
        std::uint8_t actor = 0, key = 0;
        bool used = false;
        char text[longest];
    };
    static_assert(sizeof(Slot) == 128);
    std::vector<Slot> slots_ = std::vector<Slot>(slots);
    Kept unkept_;
};

// Available members own keys and take commands: alive and suspect ones.
bool available(Status status);

class Placement {
public:
    // A node that holds keys names itself; one that only routes names nobody.
    explicit Placement(std::optional<NodeId> node = std::nullopt) : node_(std::move(node)) {}

    // Takes a new member list: rebuilds the ring when its members changed and
    // gives the new steps of every counted type, types in name order.
    std::vector<Step> update(const std::vector<Member>& members, const Counts& counts);
    // A type learned after the node was part of a cluster starts on the current ring.
    void learned(std::string_view actor);
    // The handoff released the step: every equal pending step goes.
    void released(const Step& step);

    std::vector<NodeId> replicas(std::string_view actor, std::string_view key, const Counts& counts,
                                 const Transfers& transfers) const;
    std::optional<NodeId> owner(std::string_view actor, std::string_view key, const Counts& counts,
                                const Transfers& transfers) const;
    // Whether this node is one of the key's replicas. A request for a key it
    // does not keep comes from an owner that sees the ring otherwise: its
    // answers must not count, as if the key were still arriving here.
    bool keeps(std::string_view actor, std::string_view key, const Counts& counts, const Transfers& transfers) const;
    // The token ranges of the type whose keys this node holds as a replica:
    // on its current ring, and on the ring before it (a node that lost
    // ranges to a joiner held them until then). Empty before it is placed.
    std::vector<Range> kept(std::string_view actor, const Counts& counts) const;
    std::optional<NodeId> destination(std::string_view actor, std::string_view key, const Counts& counts) const;
    std::optional<NodeId> advertised(std::string_view address) const;

    const std::optional<Ring>& ring() const { return ring_; }
    // The digest of the ring's members: two nodes with the same view place
    // every key alike (0 before the first ring).
    std::uint64_t view() const { return view_; }
    const std::optional<NodeId>& node() const { return node_; }
    const std::map<NodeId, Member>& members() const { return members_; }
    const std::vector<Step>& pending(std::string_view actor) const;
    bool clustered() const { return clustered_; }

private:
    std::optional<NodeId> first_available(const std::vector<NodeId>& nodes) const;
    // The same of the key's replicas on `ring`.
    std::optional<NodeId> first_available(const Ring& ring, std::string_view actor, std::string_view key,
                                          const Counts& counts) const;
    // The ring that places the key: an earlier one while a transfer still brings it here.
    const Ring* ring_of(std::string_view actor, std::string_view key, const Transfers& transfers) const;

    mutable Tokens tokens_;
    // Changes with the ring or a member's status: what the token table keeps
    // of an older one is found again.
    std::uint64_t epoch_ = 1;

    std::optional<Ring> ring_;
    std::uint64_t view_ = 0;
    std::optional<NodeId> node_;
    std::map<std::string, Ring, std::less<>> rings_;
    // Each type's ring before its latest change.
    std::map<std::string, Ring, std::less<>> previous_;
    std::map<std::string, std::vector<Step>, std::less<>> pending_;
    std::map<NodeId, Member> members_;
    bool clustered_ = false;
};

}  // namespace tavox::node::placement

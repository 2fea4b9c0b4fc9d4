// The messages by which an owner keeps its hold on its keys at the other
// members, and lets a key go. They travel on the channel "replication".
//
// A hold is what lets an activation answer from its memory: while a member
// holds for a node, it promises none of the keys that node owns to another
// owner, so no other owner can take them and confirm a write. An owner
// renews its hold at every member each heartbeat (Hold, answered by Held
// when both see the same ring), and lets a key go as soon as its activation
// has ended (Released), so that the next owner waits for nothing. A member
// that keeps a prepare back for a key whose holder it still hears asks that
// holder whether it still holds the key (Holding), and is answered Released
// once it does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tavox/core/versions.hpp"

namespace tavox::core::hold {

using node::NodeId;
using versions::Epoch;

// `round` numbers the sender's renewals; `view` is the digest of the ring it
// places keys on (`view_of`): a hold is granted only between members whose
// rings agree, so that a member that has not yet learned of a change of the
// ring cannot keep keys the change gave to others.
struct Hold {
    std::uint64_t round = 0;
    std::uint64_t view = 0;
    bool operator==(const Hold&) const = default;
};

struct Held {
    std::uint64_t round = 0;
    std::uint64_t view = 0;
    bool operator==(const Held&) const = default;
};

// The key's activation under `epoch` has ended on the epoch's node.
struct Released {
    std::string actor, key;
    Epoch epoch;
    bool operator==(const Released&) const = default;
};

// Whether the epoch's node still holds the key.
struct Holding {
    std::string actor, key;
    Epoch epoch;
    bool operator==(const Holding&) const = default;
};

using Message = std::variant<Hold, Held, Released, Holding>;

// The kind names, as the wire writes them: "Hold", "Held", "Released", "Holding".
std::string_view kind_of(const Message& message);

}  // namespace tavox::core::hold

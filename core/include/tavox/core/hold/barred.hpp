// Prepares a replica keeps back while the key's holder may still answer from
// its memory: each is taken up again once the holder lets the key go or its
// hold lapses here, and answered then as if it had just come. One a key (a
// newer prepare takes the place of an older one, whose owner asks again at
// its next round), at most `limit` keys and `room` bytes of names, the
// oldest giving way. Pure: the caller gives every instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavox/core/hold/messages.hpp"
#include "tavox/core/hold/time.hpp"
#include "tavox/core/replication/messages.hpp"

namespace tavox::core::hold {

class Barred {
public:
    struct Kept {
        replication::messages::Prepare prepare;
        // The envelope's sender, and the promise that keeps it back.
        NodeId from;
        Epoch holder;
        // When the holder was last asked whether it still holds the key.
        Instant asked;
    };

    Barred(std::size_t limit, std::uint64_t room) : limit_(limit), room_(room) {}

    // Keeps the prepare back behind the promise `holder`; the question to
    // ask the holder now, none when the prepare is not kept (an older one
    // for the key has a later epoch, or its names alone exceed `room`).
    std::optional<Holding> keep(replication::messages::Prepare prepare, NodeId from, Epoch holder, Instant now);
    // The prepare kept for the key, taken out.
    std::optional<Kept> take(std::string_view actor, std::string_view key);
    // Every kept prepare that `free` lets go, taken out, oldest first.
    std::vector<Kept> take_if(const std::function<bool(const Kept&)>& free);
    // The questions to ask again: each kept prepare whose holder was last
    // asked `every` ago or more, to that holder.
    std::vector<std::pair<NodeId, Holding>> ask_again(Instant now, Duration every);
    // The holders of the kept prepares, each once.
    std::vector<NodeId> holders() const;

    std::size_t size() const { return kept_.size(); }
    bool empty() const { return kept_.empty(); }

private:
    using Name = std::pair<std::string, std::string>;
    static std::uint64_t cost(const Name& name) { return name.first.size() + name.second.size() + 64; }
    void drop(std::map<Name, Kept, std::less<>>::iterator it);

    std::size_t limit_;
    std::uint64_t room_;
    std::uint64_t bytes_ = 0;
    std::map<Name, Kept, std::less<>> kept_;
    // Keys by when they were kept; an entry whose key went meanwhile stays
    // until it reaches the front.
    std::deque<Name> order_;
};

}  // namespace tavox::core::hold

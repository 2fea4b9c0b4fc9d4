/*
 * Keeps the latest failure of each seed and words the warnings of a start that has not joined yet,
 * with pauses that double up to a cap.
 */
#include "tavox/node/node/unjoined.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavox::node::node::unjoined {

Tried::Tried(std::vector<std::string> seeds) : seeds_(std::move(seeds)) {}

void Tried::failed(const std::string& address, const std::string& reason) {
    // Failures of other addresses are ignored, so last_ never outgrows the seeds.
    if (std::find(seeds_.begin(), seeds_.end(), address) == seeds_.end()) return;
    std::lock_guard lock(mutex_);
    last_[address] = reason;
}

std::string Tried::text(bool member, std::chrono::seconds waited) const {
    std::string seeds;
    {
        std::lock_guard lock(mutex_);
        for (const auto& seed : seeds_) {
            // A seed that has not been dialed yet also reads "no dial failed".
            auto it = last_.find(seed);
            if (!seeds.empty()) seeds += ", ";
            seeds += fmt::format("{} ({})", seed, it == last_.end() ? "no dial failed" : it->second);
        }
    }
    return fmt::format(
        "this {} has not {} its cluster after {} s and keeps trying its seeds: {}; to give up after a while, put "
        "asyncio.timeout around its async with",
        member ? "node" : "client", member ? "joined" : "reached", waited.count(), seeds);
}

// If longest_pause were 60 s, 20 s would become 40 s, then 60 s.
std::chrono::seconds Tried::next(std::chrono::seconds pause) { return std::min(pause * 2, longest_pause); }

}  // namespace tavox::node::node::unjoined

// The asks a request has passed through, so that a body can refuse an ask
// that would wait on itself instead of deadlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavox::core::chain {

// One ask: the key that asked and the run of it that waits for the answer.
struct Link {
    std::string actor;
    std::string key;
    std::uint64_t hold = 0;
    bool operator==(const Link&) const = default;
};

// Links oldest first, never more than `limit`, whatever a peer sent.
class Chain {
public:
    static constexpr std::size_t limit = 16;

    Chain() = default;

    // The newest `limit` links of the vector; the oldest are dropped.
    static Chain of(std::vector<Link> links);
    // The newest limit - 1 links of the chain, then the new one.
    static Chain then(const Chain& chain, Link link);
    // The cycle "A/1 -> B/2 -> A/1" the ask to actor/key closes, or nothing.
    // `hold` is the run of the target key that waits for an answer, if any.
    static std::optional<std::string> closed(const Chain& chain, std::string_view actor, std::string_view key,
                                             std::optional<std::uint64_t> hold);

    std::span<const Link> links() const { return links_; }
    std::size_t size() const { return links_.size(); }
    bool empty() const { return links_.empty(); }
    bool operator==(const Chain&) const = default;

private:
    std::vector<Link> links_;
};

}  // namespace tavox::core::chain

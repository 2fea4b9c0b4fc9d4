/*
 * Keeps a bounded trail of links, oldest first, and searches it for the point where a new call
 * would close a cycle. Both ways of building a chain drop the oldest links once the limit is
 * passed.
 */
#include "tavox/core/chain.hpp"

#include <algorithm>
#include <iterator>
#include "tavox/core/broken.hpp"

namespace tavox::core::chain {

Chain Chain::of(std::vector<Link> links) {
    if (links.size() > limit) {
        auto surplus = links.size() - limit;
        // The target lies before the source, so this forward move is valid although the two
        // overlap.
        std::move(links.begin() + std::ptrdiff_t(surplus), links.end(), links.begin());
        links.resize(limit);
    }
    Chain out;
    out.links_ = std::move(links);
    return out;
}

Chain Chain::then(const Chain& chain, Link link) {
    // One place is left for the new link, so a full chain loses its oldest.
    auto kept = std::min(chain.links_.size(), limit - 1);
    Chain out;
    out.links_.reserve(kept + 1);
    out.links_.assign(chain.links_.end() - std::ptrdiff_t(kept), chain.links_.end());
    out.links_.push_back(std::move(link));
    if (out.links_.size() > limit) broken::invariant("a chain keeps at most `limit` links");
    return out;
}

std::optional<std::string> Chain::closed(const Chain& chain, std::string_view actor, std::string_view key,
                                         std::optional<std::uint64_t> hold) {
    // A key none of whose runs waits cannot be part of a cycle.
    if (!hold) return std::nullopt;
    auto start = std::find_if(chain.links_.begin(), chain.links_.end(), [&](const Link& l) {
        return l.hold == *hold && l.actor == actor && l.key == key;
    });
    if (start == chain.links_.end()) return std::nullopt;
    std::string text;
    // The text runs from the repeated link to the new call, as in "a/1 -> b/2 -> a/1".
    for (auto it = start; it != chain.links_.end(); ++it) {
        text += it->actor;
        text += '/';
        text += it->key;
        text += " -> ";
    }
    text += actor;
    text += '/';
    text += key;
    return text;
}

}  // namespace tavox::core::chain

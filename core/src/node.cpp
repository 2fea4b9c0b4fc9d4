/*
 * Gives node identities a readable text and makes nodes and message targets usable as hash keys.
 * The hash of a target builds on that of its entity or of the node a reply goes to.
 */
#include "tavox/core/node.hpp"

#include <cstring>
#include <string_view>

#include "tavox/core/hash.hpp"
#include "tavox/core/quote.hpp"

namespace tavox::core::node {

std::string incarnation_text(const Incarnation& incarnation) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < incarnation.size(); ++i) {
        // Sixteen bytes become 32 digits in groups of 8, 4, 4, 4 and 12, which with four dashes
        // fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[incarnation[i] >> 4]);
        out.push_back(digits[incarnation[i] & 0xf]);
    }
    return out;
}

std::string NodeId::incarnation_text() const { return node::incarnation_text(incarnation); }

std::string NodeId::text() const {
    // The address is what the node said in its hello: shown so that no
    // address can pass for more of a message than itself.
    return (address ? quote::token(*address) : std::string("None")) + " (" + incarnation_text() + ")";
}

std::size_t hash_value(const NodeId& id) {
    std::size_t h = id.address ? std::hash<std::string>{}(*id.address) : 0x51ed27;
    std::uint64_t a, b;
    // Copying avoids an unaligned read. The numbers follow the machine's byte order, so the hash
    // can differ between platforms.
    std::memcpy(&a, id.incarnation.data(), 8);
    std::memcpy(&b, id.incarnation.data() + 8, 8);
    return hash::combine(hash::combine(h, a), b);
}

std::size_t hash_value(const Entity& e) {
    // The seed 0 here and 1 for a reply keep the two kinds of target apart.
    return hash::combine(hash::combine(0, std::hash<std::string>{}(e.actor)), std::hash<std::string>{}(e.key));
}

std::size_t hash_value(const Target& target) {
    if (auto* e = std::get_if<Entity>(&target)) return hash_value(*e);
    const auto& r = std::get<Reply>(target);
    return hash::combine(hash::combine(1, hash_value(r.node)), std::hash<std::int64_t>{}(r.id));
}

}  // namespace tavox::core::node

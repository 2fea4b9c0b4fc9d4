/*
 * Places keys on members by consistent hashing. Each member is hashed to a number of tokens; a
 * ring holds all tokens ascending, with the owner of each at the same index in a parallel list, as
 * a position in the sorted member list. A key's token is looked up by binary search, and its
 * replicas are the first distinct owners met from there onward, around the end if need be. The
 * lookups depend on both sort orders, so build and applied must keep them.
 */
#include "tavox/core/placement.hpp"

#include <blake2.h>

#include <algorithm>
#include <string>
#include <utility>
#include "tavox/core/broken.hpp"

namespace tavox::core::placement {

namespace {

std::string_view address_text(const NodeId& node) {
    return node.address ? std::string_view(*node.address) : std::string_view();
}

// Marks which members a walk has already met; rings are small, so a linear
// look-up beats a table for the usual handful of replicas.
class Met {
public:
    Met(std::size_t members, std::size_t wanted) {
        if (wanted > 8) table_.assign(members, false);
    }
    bool insert(std::uint32_t member) {
        if (!table_.empty()) {
            if (table_[member]) return false;
            table_[member] = true;
        } else {
            if (std::find(list_.begin(), list_.end(), member) != list_.end()) return false;
        }
        // Filled in both modes, because the order of meeting is the order of the replicas.
        list_.push_back(member);
        return true;
    }
    bool contains(std::uint32_t member) const {
        return table_.empty() ? std::find(list_.begin(), list_.end(), member) != list_.end()
                              : bool(table_[member]);
    }
    std::size_t size() const { return list_.size(); }
    const std::vector<std::uint32_t>& list() const { return list_; }

private:
    std::vector<std::uint32_t> list_;
    std::vector<bool> table_;
};

// The member indexes of the first k distinct owners from token index s.
Met walk(const Ring& ring, std::size_t s, std::size_t k) {
    Met met(ring.members.size(), k);
    const std::size_t count = ring.tokens.size();
    // One full turn at most, so asking for more owners than there are ends with all of them.
    for (std::size_t step = 0; step < count && met.size() < k; ++step) {
        std::size_t i = s + step;
        // One subtraction is enough, as s and step are both below count: with 5 tokens, 3 + 4
        // gives 7, hence index 2.
        if (i >= count) i -= count;
        met.insert(ring.owners[i]);
    }
    return met;
}

// Finds the first token not below the given one, wrapping past the last. With tokens 10, 20 and
// 30, a 20 gives index 1, 25 gives 2 and 31 gives 0.
std::size_t start_of(const Ring& ring, Token token) {
    auto at = std::lower_bound(ring.tokens.begin(), ring.tokens.end(), token);
    return at == ring.tokens.end() ? 0 : std::size_t(at - ring.tokens.begin());
}

std::optional<std::uint32_t> index_of(const Ring& ring, const NodeId& node) {
    auto at = std::lower_bound(ring.members.begin(), ring.members.end(), node, RingOrder{});
    if (at == ring.members.end() || *at != node) return std::nullopt;
    return std::uint32_t(at - ring.members.begin());
}

}  // namespace

// Compares incarnations first, then addresses. An absent address and an empty one read as the same
// text, so the last line puts the absent one first; without it two different nodes would tie.
bool ring_before(const NodeId& a, const NodeId& b) {
    if (a.incarnation != b.incarnation) return a.incarnation < b.incarnation;
    const auto x = address_text(a), y = address_text(b);
    if (x != y) return x < y;
    return !a.address && b.address;
}

Token digest(bytes::ByteView bytes) {
    std::uint8_t out[8];
    static const std::uint8_t none = 0;
    // An empty view may carry a null pointer, so a real address is passed along with the length
    // zero.
    if (blake2b(out, bytes.empty() ? &none : bytes.data(), nullptr, sizeof out, bytes.size(), 0) != 0)
        broken::invariant("an unkeyed 8-byte digest always succeeds");
    Token t = 0;
    // The first byte becomes the highest, so the token is the same whatever the machine's byte
    // order.
    for (std::uint8_t b : out) t = (t << 8) | b;
    return t;
}

Token token(std::string_view actor, std::string_view key) {
    std::string text;
    text.reserve(actor.size() + 1 + key.size());
    text.append(actor).append("/").append(key);
    return digest(bytes::view(text));
}

// Tokens depend only on the node's identity and the count, so separate processes derive the same
// ones. A larger n keeps the earlier tokens and adds more. The result is sorted, which the merge
// in applied relies on.
std::vector<Token> tokens_of(const NodeId& node, std::size_t n) {
    const std::string prefix =
        (node.address ? *node.address : std::string("None")) + "/" + node.incarnation_text() + "/";
    std::vector<Token> out;
    out.reserve(n);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text = prefix;
        text += std::to_string(i);
        out.push_back(digest(bytes::view(text)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

Ring Ring::build(std::vector<NodeId> nodes, std::size_t n) {
    Ring ring;
    std::stable_sort(nodes.begin(), nodes.end(), RingOrder{});
    // Drops only neighbouring duplicates, hence the sort before it.
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    ring.members = std::move(nodes);

    std::vector<std::pair<Token, std::uint32_t>> pairs;
    pairs.reserve(ring.members.size() * n);
    for (std::uint32_t m = 0; m < ring.members.size(); ++m) {
        for (Token t : tokens_of(ring.members[m], n)) pairs.emplace_back(t, m);
    }
    // Equal tokens are ordered by member index, which is ring order, so the ring does not depend
    // on the order of the input.
    std::sort(pairs.begin(), pairs.end());
    ring.tokens.reserve(pairs.size());
    ring.owners.reserve(pairs.size());
    for (auto [t, m] : pairs) {
        ring.tokens.push_back(t);
        ring.owners.push_back(m);
    }
    return ring;
}

bool Ring::has(const NodeId& node) const { return index_of(*this, node).has_value(); }

std::size_t Ring::start(Token token) const { return start_of(*this, token); }

std::vector<std::uint32_t> Ring::replica_indexes(Token token, std::size_t k) const {
    return walk(*this, start_of(*this, token), k).list();
}

std::vector<NodeId> Ring::replicas(Token token, std::size_t n) const {
    std::vector<NodeId> out;
    out.reserve(std::min(n, members.size()));
    first_replica(token, n, [&](std::uint32_t m) {
        out.push_back(members[m]);
        return false;
    });
    return out;
}

// Works backwards from replicas: finds the stretches of the ring whose keys have this node among
// their first n owners. A node outside the ring has none.
std::vector<Range> Ring::ranges_of(const NodeId& node, std::size_t n) const {
    const auto me = index_of(*this, node);
    const std::size_t k = std::min(n, members.size());
    const std::size_t count = tokens.size();
    if (!me || k == 0 || count == 0) return {};

    // Which token indexes place a key so that `node` is among its replicas.
    // Equal tokens place their keys alike: a key starts at the first of them.
    std::vector<bool> mine(count, false);
    if (k == members.size()) {
        mine.assign(count, true);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            mine[i] = i > 0 && tokens[i] == tokens[i - 1]
                          ? bool(mine[i - 1])
                          : walk(*this, start_of(*this, tokens[i]), k).contains(*me);
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < count; ++i) {
        if (!mine[i]) continue;
        if (!runs.empty() && runs.back().second + 1 == i) {
            runs.back().second = i;
        } else {
            runs.emplace_back(i, i);
        }
    }
    // A run at the end and one at the start are a single stretch across zero. With tokens 10, 20,
    // 30 and only the second not ours, runs (0,0) and (2,2) become (2,0), which yields the range
    // from 20 to 10.
    if (runs.size() >= 2 && runs.front().first == 0 && runs.back().second == count - 1) {
        runs.front().first = runs.back().first;
        runs.pop_back();
    }

    // A merged run wraps through zero and stays first; the others follow in ascending order.
    std::vector<Range> out;
    out.reserve(runs.size());
    for (auto [s, e] : runs) {
        // A range starts after the token before its run and includes its last token, as a key
        // equal to a token starts there. If every token is ours, both ends are the last token,
        // which here stands for the whole ring.
        out.push_back(Range{tokens[(s + count - 1) % count], tokens[e]});
    }
    return out;
}

// Toggles one member: a node in the ring is taken out, any other is added with n tokens. Either
// way the tokens are copied in one pass without hashing the other members again, and this ring
// stays unchanged.
Ring Ring::applied(const NodeId& node, std::size_t n) const {
    Ring out;
    if (auto me = index_of(*this, node)) {
        // Removing drops every token the node owns, whatever count it was built with.
        out.members = members;
        out.members.erase(out.members.begin() + *me);
        out.tokens.reserve(tokens.size());
        out.owners.reserve(owners.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (owners[i] == *me) continue;
            out.tokens.push_back(tokens[i]);
            // Members behind the removed one moved down a place, so their indexes follow.
            out.owners.push_back(owners[i] > *me ? owners[i] - 1 : owners[i]);
        }
        return out;
    }

    const auto at = std::lower_bound(members.begin(), members.end(), node, RingOrder{});
    const auto pos = std::uint32_t(at - members.begin());
    out.members = members;
    out.members.insert(out.members.begin() + pos, node);
    // Old indexes from the insertion point on move up by one to make room for the new member.
    auto shifted = [pos](std::uint32_t m) { return m >= pos ? m + 1 : m; };

    const std::vector<Token> mine = tokens_of(node, n);
    out.tokens.reserve(tokens.size() + mine.size());
    out.owners.reserve(tokens.size() + mine.size());
    std::size_t u = 0;
    for (Token t : mine) {
        // Before the first entry whose (token, owner in ring order) is not below (t, node).
        std::size_t p = std::size_t(std::lower_bound(tokens.begin() + std::ptrdiff_t(u), tokens.end(), t) -
                                    tokens.begin());
        while (p < tokens.size() && tokens[p] == t && owners[p] < pos) ++p;
        for (; u < p; ++u) {
            out.tokens.push_back(tokens[u]);
            out.owners.push_back(shifted(owners[u]));
        }
        out.tokens.push_back(t);
        out.owners.push_back(pos);
    }
    for (; u < tokens.size(); ++u) {
        out.tokens.push_back(tokens[u]);
        out.owners.push_back(shifted(owners[u]));
    }
    return out;
}

// Goes from one ring to the other by one member at a time, additions before removals. From members
// 1 and 2 to members 2 and 3, the steps are 1, 2, 3 and then 2, 3. Equal member lists give no
// steps.
std::vector<Ring> chain(const Ring& from, const Ring& to, std::size_t n) {
    std::vector<NodeId> added, removed;
    for (const auto& m : to.members) {
        if (!from.has(m)) added.push_back(m);
    }
    for (const auto& m : from.members) {
        if (!to.has(m)) removed.push_back(m);
    }
    // Members are kept in ring order, so each list already is.
    std::vector<NodeId> changed = std::move(added);
    changed.insert(changed.end(), removed.begin(), removed.end());

    std::vector<Ring> out;
    if (changed.empty()) return out;
    out.reserve(changed.size());
    Ring current = from;
    for (std::size_t i = 0; i + 1 < changed.size(); ++i) {
        current = current.applied(changed[i], n);
        out.push_back(current);
    }
    // The last step is the target itself rather than a computed ring, so the chain ends exactly
    // there even if the target was built with another token count.
    out.push_back(to);
    return out;
}

std::string pin(std::string_view address, std::string_view key) {
    std::string out;
    out.reserve(address.size() + key.size() + 2);
    out.append("@").append(address).append("/").append(key);
    return out;
}

// Reads back the address that pin put in front of a key: "@host:80/a/b" gives "host:80", while
// "@host/a" gives nothing for want of a port. The result points into the key's characters and must
// not outlive them.
std::optional<std::string_view> pinned(std::string_view key) {
    if (key.empty() || key.front() != '@') return std::nullopt;
    const auto slash = key.find('/', 1);
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view address = key.substr(1, slash - 1);
    // The last colon splits off the port, so a host may contain colons itself.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view port = address.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return address;
}

}  // namespace tavox::core::placement

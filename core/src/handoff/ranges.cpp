/*
 * Does set arithmetic on ranges of ring tokens. A range excludes its start, includes its end and
 * may wrap past the largest token, so it is first turned into half-open arcs on a straight line
 * from 0 to circle, where arcs can be sorted and compared. The tests for cover, overlap and
 * containment walk such sorted lists, and gained() turns its result back into ranges. A transfer
 * uses ranges to tell whether a token is still being received.
 */
#include "tavox/core/handoff/ranges.hpp"

#include <algorithm>

namespace tavox::core::handoff::ranges {

std::vector<Arc> arcs(const std::vector<Range>& ranges) {
    std::vector<Arc> out;
    out.reserve(ranges.size() + 1);
    for (const auto& r : ranges) {
        const Wide s = r.start, e = r.end;
        // Equal ends mean the whole ring, not an empty range.
        if (s == e) {
            out.push_back({0, circle});
        } else if (s < e) {
            // Both ends shift by one: the range (5, 9] holds 6 to 9 and becomes the arc [6, 10).
            out.push_back({s + 1, e + 1});
        } else {
            out.push_back({0, e + 1});
            // A wrapping range is cut at zero: (9, 5] becomes [0, 6) and [10, circle). A start at
            // the largest token leaves an empty second arc, which merged() skips.
            out.push_back({s + 1, circle});
        }
    }
    std::sort(out.begin(), out.end(), [](const Arc& a, const Arc& b) {
        return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
    return out;
}

std::vector<Arc> merged(const std::vector<Range>& ranges) {
    auto all = arcs(ranges);
    std::vector<Arc> out;
    for (const auto& a : all) {
        if (a.lo >= a.hi) continue;
        // The arcs come sorted by their low end, so a new one can touch only the last one kept.
        // Adjacent arcs are joined too, which within() relies on.
        if (!out.empty() && a.lo <= out.back().hi) out.back().hi = std::max(out.back().hi, a.hi);
        else out.push_back(a);
    }
    return out;
}

bool covers(const std::vector<Arc>& merged, Token token) {
    const Wide t = token;
    // The first arc that ends after the token: the only one that may hold it.
    auto it = std::upper_bound(merged.begin(), merged.end(), t, [](Wide t, const Arc& a) { return t < a.hi; });
    return it != merged.end() && it->lo <= t;
}

bool overlap(const std::vector<Arc>& a, const std::vector<Arc>& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::max(a[i].lo, b[j].lo) < std::min(a[i].hi, b[j].hi)) return true;
        // The arc that ends first cannot meet a later arc of the other list, so it is the one to
        // leave behind.
        if (a[i].hi <= b[j].hi) ++i;
        else ++j;
    }
    return false;
}

bool within(const std::vector<Arc>& inner, const std::vector<Arc>& outer) {
    // Merged arcs are disjoint and not adjacent: an inner arc lies in one outer arc or in none.
    std::size_t j = 0;
    // Both lists are sorted, so the position in the outer one never has to go back.
    for (const auto& arc : inner) {
        while (j < outer.size() && outer[j].hi <= arc.lo) ++j;
        if (j == outer.size() || outer[j].lo > arc.lo || outer[j].hi < arc.hi) return false;
    }
    return true;
}

std::vector<Range> gained(const Ring& from, const Ring& to, const NodeId& node, std::size_t n) {
    const auto a = arcs(to.ranges_of(node, n));
    const auto b = arcs(from.ranges_of(node, n));

    // What `to` gives the node less what `from` gave it, arc by arc.
    std::vector<Arc> d;
    for (const auto& arc : a) {
        // The cursor marks where the part not yet compared begins. If the new arc is [10, 50) and
        // the old one [20, 30), then [10, 20) and [30, 50) are gained, which become the ranges (9,
        // 19] and (29, 49].
        Wide cur = arc.lo;
        for (const auto& old : b) {
            if (old.hi <= cur) continue;
            if (old.lo >= arc.hi) break;
            if (cur < old.lo) d.push_back({cur, old.lo});
            cur = old.hi;
            if (cur >= arc.hi) break;
        }
        if (cur < arc.hi) d.push_back({cur, arc.hi});
    }

    // Back to ranges; subtracting 1 modulo 2^64 maps an arc [lo, hi) to (lo - 1, hi - 1].
    auto low = [](Wide w) { return Token(w - 1); };
    std::vector<Range> out;
    if (d.empty()) return out;
    if (d.size() == 1 && d.front() == Arc{0, circle}) return {Range{UINT64_MAX, UINT64_MAX}};
    std::size_t first = 0, last = d.size();
    // Arcs that touch both ends of the line are one range across zero, cut in two by arcs(): [0,
    // 6) and [10, circle) become (9, 5] again.
    if (d.size() >= 2 && d.front().lo == 0 && d.back().hi == circle) {
        out.push_back(Range{low(d.back().lo), low(d.front().hi)});
        ++first;
        --last;
    }
    for (std::size_t i = first; i < last; ++i) out.push_back(Range{low(d[i].lo), low(d[i].hi)});
    return out;
}

std::set<NodeId> Transfer::pending() const {
    std::set<NodeId> out;
    // The algorithm needs both inputs in the same sorted order.
    std::set_difference(expected.begin(), expected.end(), done.begin(), done.end(),
                        std::inserter(out, out.end()));
    return out;
}

bool Transfer::receiving(Token token) const {
    if (std::none_of(ranges.begin(), ranges.end(), [token](const Range& r) { return r.contains(token); })) {
        return false;
    }
    // Settled nodes count only if they are replicas of this token, so tokens of one transfer can
    // stop receiving at different times.
    std::size_t settled_replicas = 0;
    for (const auto& source : ring.replicas(token, replicas)) settled_replicas += settled.count(source);
    return settled_replicas < need;
}

}  // namespace tavox::core::handoff::ranges

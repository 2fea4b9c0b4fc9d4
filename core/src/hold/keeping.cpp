/*
 * Tracks how long this node may count on the holds that others granted it. renew() numbers a round
 * and notes when it was sent, held() matches an answer to its round and extends the stretch of the
 * node that answered, and covers() checks a node against its stretch.
 */
#include "tavox/core/hold/keeping.hpp"

#include <algorithm>
#include <cmath>

#include "tavox/core/broken.hpp"

namespace tavox::core::hold {

Duration counted(Duration granted) {
    // Counting on less than was granted leaves a margin for clocks that run at different speeds.
    // With a drift of 0.01, 1000 ticks shrink to about 980.
    auto shortened = std::floor(double(granted.count()) * (1.0 - 2.0 * drift));
    return Duration(std::int64_t(std::max(0.0, shortened)));
}

Keeping::Keeping(NodeId own, Duration counted) : own_(std::move(own)), counted_(counted) {
    if (counted_ < Duration::zero()) broken::invariant("a hold is counted on for no negative time");
}

Hold Keeping::renew(std::uint64_t view, Instant now) {
    // A round whose hold would already have run out tells nothing more.
    while (!rounds_.empty() && (rounds_.size() >= rounds_kept || plus(rounds_.front().second, counted_) <= now))
        rounds_.pop_front();
    rounds_.emplace_back(++round_, now);
    return Hold{round_, view};
}

void Keeping::held(const NodeId& from, const Held& held, std::uint64_t view) {
    if (from == own_ || held.view != view) return;
    auto round = std::find_if(rounds_.begin(), rounds_.end(), [&](const auto& r) { return r.first == held.round; });
    if (round == rounds_.end()) return;
    // Time counts from the sending of the round, not from the arrival of the answer, because the
    // member may have granted the hold at any moment between.
    const Instant sent = round->second;
    const Instant until = plus(sent, counted_);
    auto [it, fresh] = stretches_.try_emplace(from, Stretch{sent, until});
    if (fresh) return;
    Stretch& s = it->second;
    // With a counted time of 10, rounds sent at 0 and 8 join into one stretch from 0 to 18, while
    // one sent at 20 starts a new stretch from 20 to 30.
    if (sent > s.until) {
        // A break: what the member promised before it may have gone to
        // another owner meanwhile.
        s = Stretch{sent, until};
    } else if (until >= s.since) {
        // Answers may arrive out of order, so one to an earlier round can also move the beginning
        // back.
        s.since = std::min(s.since, sent);
        s.until = std::max(s.until, until);
    }
    if (s.since > s.until) broken::invariant("a stretch of a hold ends after it begins");
}

bool Keeping::covers(const NodeId& node, Instant since, Instant now) const {
    if (node == own_) return true;
    const Instant vouched = plus(since, counted_);
    if (now < vouched) return true;
    auto it = stretches_.find(node);
    // After the first counted time the node needs one unbroken stretch that began by then and
    // still runs; a stretch begun later leaves a gap.
    return it != stretches_.end() && it->second.since <= vouched && now < it->second.until;
}

void Keeping::keep_only(const std::set<NodeId>& members) {
    std::erase_if(stretches_, [&](const auto& entry) { return !members.contains(entry.first); });
}

}  // namespace tavox::core::hold

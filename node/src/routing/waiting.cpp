#include "tavox/node/routing/waiting.hpp"

#include <algorithm>

namespace tavox::node::routing::waiting {

void Waiting::keep(wire::Routed routed, Instant now, Duration delay, Duration timeout) {
    if (count_ == 0) since_ = now;
    auto [actor, key] = wire::entity(routed.command);
    auto it = queues_.find(std::pair<std::string_view, std::string_view>(actor, key));
    if (it == queues_.end()) it = queues_.emplace(Key{actor, key}, std::deque<Entry>{}).first;
    it->second.push_back(Entry{std::move(routed), instant::later(now, delay), instant::later(now, timeout)});
    ++count_;
}

std::vector<Key> Waiting::keys() const {
    std::vector<Key> out;
    out.reserve(queues_.size());
    for (const auto& [key, _] : queues_) out.push_back(key);
    return out;
}

bool Waiting::holds(std::string_view actor, std::string_view key) const {
    return queues_.find(std::pair(actor, key)) != queues_.end();
}

bool Waiting::cancel(const wire::Cancel& cancel) {
    auto it = queues_.find(std::pair<std::string_view, std::string_view>(cancel.actor, cancel.key));
    if (it == queues_.end()) return false;
    auto& queue = it->second;
    auto removed = std::erase_if(queue, [&](const Entry& e) {
        auto* d = std::get_if<core::mailbox::Deliver>(&e.routed.command);
        return d && d->reply && *d->reply == cancel.request;
    });
    count_ -= removed;
    if (queue.empty()) queues_.erase(it);
    return removed != 0;
}

std::vector<Released> Waiting::release(std::string_view actor, std::string_view key, bool still_waiting,
                                       Instant now) {
    std::vector<Released> out;
    auto it = queues_.find(std::pair(actor, key));
    if (it == queues_.end()) return out;
    auto& queue = it->second;
    while (!queue.empty()) {
        auto& front = queue.front();
        bool expired = now >= front.expires;
        if (!expired && (still_waiting || front.retry_at > now)) break;
        out.push_back(Released{std::move(front.routed), expired});
        queue.pop_front();
    }
    count_ -= out.size();
    if (queue.empty()) queues_.erase(it);
    return out;
}

}  // namespace tavox::node::routing::waiting

/*
 * Holds deliveries in order of arrival up to a bound and, when waiting is allowed, parks the reply
 * targets of senders that found it full. A place that becomes free wakes the parked target that
 * has waited longest.
 */
#include "tavox/core/mailbox.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include "tavox/core/broken.hpp"

namespace tavox::core::mailbox {

Put Mailbox::put(Deliver delivery) {
    if (!full()) {
        // One number per queued delivery: 2^64 of them never arrive.
        if (next_ == std::numeric_limits<std::uint64_t>::max()) broken::invariant("delivery numbers run out");
        queue_.emplace_back(next_++, std::move(delivery));
        return Queued{};
    }
    if (wait_ && delivery.reply && parked_.size() < parked_limit()) {
        // Only the reply target is kept and the delivery is dropped, so a woken sender has to put
        // it again.
        parked_.push_back(std::move(*delivery.reply));
        return Parked{};
    }
    // The delivery goes back to the caller unchanged, since neither branch above moved from it.
    return Declined{std::move(delivery)};
}

Taken Mailbox::take() {
    Taken out;
    // With nothing queued, all parked targets are woken at once, so that none stays behind waiting
    // for a later take.
    if (queue_.empty()) {
        out.wake.assign(std::make_move_iterator(parked_.begin()), std::make_move_iterator(parked_.end()));
        parked_.clear();
        return out;
    }
    out.delivery.emplace(std::move(queue_.front().delivery));
    queue_.pop_front();
    // One place became free, so one target is woken.
    if (!parked_.empty()) {
        out.wake.push_back(std::move(parked_.front()));
        parked_.pop_front();
    }
    return out;
}

Drained Mailbox::drain() {
    Drained out;
    out.deliveries.reserve(queue_.size());
    for (auto& e : queue_) out.deliveries.push_back(std::move(e.delivery));
    queue_.clear();
    out.parked.assign(std::make_move_iterator(parked_.begin()), std::make_move_iterator(parked_.end()));
    parked_.clear();
    return out;
}

Withdrawal Mailbox::withdraw(const Target& target) {
    auto queued = std::find_if(queue_.begin(), queue_.end(),
                               [&](const Entry& e) { return e.delivery.reply && *e.delivery.reply == target; });
    if (queued != queue_.end()) {
        queue_.erase(queued);
        Withdrawn out;
        // Removing a queued delivery frees a place just as take() does.
        if (!parked_.empty()) {
            out.wake.push_back(std::move(parked_.front()));
            parked_.pop_front();
        }
        return out;
    }
    auto parked = std::find(parked_.begin(), parked_.end(), target);
    if (parked != parked_.end()) {
        parked_.erase(parked);
        // A parked target took no place in the queue, so nobody is woken.
        return Unparked{};
    }
    return Absent{};
}

}  // namespace tavox::core::mailbox

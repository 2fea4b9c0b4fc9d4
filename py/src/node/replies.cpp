#include "node/replies.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

#include "node/callback.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::replies {

std::int64_t Replies::draw() const {
    for (;;) {
        unsigned char raw[sizeof(std::int64_t)];
        if (RAND_bytes(raw, sizeof raw) != 1)
            throw nb::builtin_exception(nb::exception_type::runtime_error,
                                        "the system's random source gave no request id");
        std::int64_t id;
        std::memcpy(&id, raw, sizeof id);
        if (!pending.contains(id)) return id;
    }
}

std::optional<Waiting> Replies::forget(std::int64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Waiting w = std::move(it->second);
    pending.erase(it);
    return w;
}

std::vector<Waiting> Replies::abandon() {
    std::vector<Waiting> out;
    out.reserve(pending.size());
    for (auto& [_, w] : pending) out.push_back(std::move(w));
    pending.clear();
    return out;
}

namespace {

void fire(const std::shared_ptr<Node>& node) {
    double now = node->now();
    std::vector<std::int64_t> due;
    for (auto& [at, id] : node->deadlines.due(now)) {
        std::lock_guard lock(node->replies.mutex);
        auto it = node->replies.value.pending.find(id);
        if (it != node->replies.value.pending.end() && it->second.deadline == at) due.push_back(id);
    }
    std::optional<nb::python_error> failure;
    for (auto id : due) {
        auto entry = node->forget(id);
        if (!entry) continue;
        try {
            if (!callback::done(entry->future)) {
                nb::object e = nb::steal(
                    PyObject_CallOneArg(PyExc_TimeoutError, nb::str("the answer did not arrive in time").ptr()));
                entry->future.attr("set_exception")(e);
            }
            cancel(*node, id, std::move(*entry));
        } catch (nb::python_error& e) {
            if (!failure) failure.emplace(std::move(e));
        }
    }
    node->deadlines.arm(now, [&](double d, nb::handle cb) { return node->call_later(d, cb); },
                        [node] { fire(node); });
    if (failure) throw std::move(*failure);
}

}  // namespace

void armed(Node& node, std::int64_t id, double seconds) {
    auto self = node.shared_from_this();
    double now = node.now();
    double at = now + seconds;
    std::optional<std::vector<std::pair<double, std::int64_t>>> compacted;
    {
        std::lock_guard lock(node.replies.mutex);
        auto& r = node.replies.value;
        auto it = r.pending.find(id);
        if (it == r.pending.end()) return;
        it->second.deadline = at;
        // Entries of answered asks wait for their deadline; past a bound the
        // heap is rebuilt from the asks that still wait.
        if (node.deadlines.size() > 2 * r.pending.size() + 1024) {
            compacted.emplace();
            for (const auto& [pid, w] : r.pending)
                if (pid != id) compacted->emplace_back(w.deadline, pid);
        }
    }
    if (compacted) node.deadlines.replace(std::move(*compacted));
    node.deadlines.push(at, id);
    node.deadlines.arm(now, [&](double d, nb::handle cb) { return node.call_later(d, cb); }, [self] { fire(self); });
}

void cancel(Node& node, std::int64_t id, Waiting waiting) {
    if (!waiting.target) return;
    core::node::Target reply = core::node::Reply{node.id(), id};
    if (auto entered = node.cluster()) {
        entered->node.cancel(waiting.target->first, waiting.target->second, std::move(reply));
        return;
    }
    node.cancelled(waiting.target->first, waiting.target->second, reply);
}

void Cancels::drop_first() {
    while (!order_.empty()) {
        auto first = order_.begin();
        auto it = expiries_.find(first->second);
        bool current = it != expiries_.end() && it->second == first->first;
        if (current) expiries_.erase(it);
        order_.erase(first);
        if (current) return;
    }
}

void Cancels::note(const core::node::Target& target, double expiry, double now) {
    while (!order_.empty() && order_.begin()->first <= now) {
        auto first = order_.begin();
        auto it = expiries_.find(first->second);
        if (it != expiries_.end() && it->second == first->first) expiries_.erase(it);
        order_.erase(first);
    }
    auto [it, fresh] = expiries_.insert_or_assign(target, expiry);
    (void)it;
    if (fresh && expiries_.size() > most) {
        // The new one stays: the first to expire goes, which is another.
        expiries_.erase(target);
        drop_first();
        expiries_.emplace(target, expiry);
    }
    order_.emplace(expiry, target);
    // Entries left behind by renewed targets: never more than the live ones.
    if (order_.size() > 2 * std::max<std::size_t>(expiries_.size(), 1024)) {
        order_.clear();
        for (const auto& [t, e] : expiries_) order_.emplace(e, t);
    }
}

std::optional<double> Cancels::take(const core::node::Target& target) {
    auto it = expiries_.find(target);
    if (it == expiries_.end()) return std::nullopt;
    double expiry = it->second;
    expiries_.erase(it);
    return expiry;
}

}  // namespace tavox::py::node::replies

#include "node/replies.hpp"

#include <algorithm>

#include "node/callback.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::replies {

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

bool later(const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) {
    return a.first > b.first;
}

void fire(const std::shared_ptr<Node>& node);

// Arms the loop timer for the earliest deadline unless one is armed for it already.
void rearm(const std::shared_ptr<Node>& node, double now) {
    double at;
    {
        std::lock_guard lock(node->replies.mutex);
        auto& d = node->replies.value.deadlines;
        if (d.heap.empty() || (d.timer && d.armed_at <= d.heap.front().first)) return;
        at = d.heap.front().first;
    }
    nb::object handle = node->call_later(std::max(0.0, at - now), callback::bare([node] { fire(node); }));
    nb::object old;
    {
        std::lock_guard lock(node->replies.mutex);
        auto& d = node->replies.value.deadlines;
        old = std::exchange(d.timer, std::move(handle));
        d.armed_at = at;
    }
    if (old) old.attr("cancel")();
}

void fire(const std::shared_ptr<Node>& node) {
    double now = node->now();
    std::vector<std::int64_t> due;
    {
        std::lock_guard lock(node->replies.mutex);
        auto& r = node->replies.value;
        r.deadlines.timer = nb::object();
        auto& heap = r.deadlines.heap;
        while (!heap.empty() && heap.front().first <= now) {
            std::pop_heap(heap.begin(), heap.end(), later);
            auto [at, id] = heap.back();
            heap.pop_back();
            auto it = r.pending.find(id);
            if (it != r.pending.end() && it->second.deadline == at) due.push_back(id);
        }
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
    rearm(node, now);
    if (failure) throw std::move(*failure);
}

}  // namespace

void armed(Node& node, std::int64_t id, double seconds) {
    auto self = node.shared_from_this();
    double now = node.now();
    double at = now + seconds;
    {
        std::lock_guard lock(node.replies.mutex);
        auto& r = node.replies.value;
        auto it = r.pending.find(id);
        if (it == r.pending.end()) return;
        it->second.deadline = at;
        auto& heap = r.deadlines.heap;
        // Entries of answered asks wait for their deadline; past a bound the
        // heap is rebuilt from the asks that still wait.
        if (heap.size() > 2 * r.pending.size() + 1024) {
            heap.clear();
            for (const auto& [pid, w] : r.pending)
                if (pid != id) heap.emplace_back(w.deadline, pid);
            std::make_heap(heap.begin(), heap.end(), later);
        }
        heap.emplace_back(at, id);
        std::push_heap(heap.begin(), heap.end(), later);
    }
    rearm(self, now);
}

void cancel(Node& node, std::int64_t id, Waiting waiting) {
    if (!waiting.target) return;
    core::node::Target reply = core::node::Reply{node.id(), id};
    node.cancelled(waiting.target->first, waiting.target->second, reply);
}

}  // namespace tavox::py::node::replies

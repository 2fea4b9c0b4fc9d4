#include "node/replies.hpp"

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

void armed(Node& node, std::int64_t id, double seconds) {
    auto self = node.shared_from_this();
    nb::object handle = node.running().attr("call_later")(seconds, callback::bare([self, id] {
        auto entry = self->forget(id);
        if (!entry) return;
        int done = PyObject_IsTrue(entry->future.attr("done")().ptr());
        if (done < 0) throw nb::python_error();
        if (!done) {
            nb::object e = nb::steal(PyObject_CallOneArg(PyExc_TimeoutError,
                                                         nb::str("the answer did not arrive in time").ptr()));
            entry->future.attr("set_exception")(e);
        }
        entry->timer = nb::object();  // it fired: nothing to cancel
        cancel(*self, id, std::move(*entry));
    }));
    std::lock_guard lock(node.replies.mutex);
    auto it = node.replies.value.pending.find(id);
    if (it != node.replies.value.pending.end()) it->second.timer = std::move(handle);
}

void cancel(Node& node, std::int64_t id, Waiting waiting) {
    if (waiting.timer) waiting.timer.attr("cancel")();
    if (!waiting.target) return;
    core::node::Target reply = core::node::Reply{node.id(), id};
    node.cancelled(waiting.target->first, waiting.target->second, reply);
}

}  // namespace tavox::py::node::replies

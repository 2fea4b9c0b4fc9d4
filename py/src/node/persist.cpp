// The one door through which an activation touches the durable state of its
// key. A node without a cluster keeps it in its local store.
#include <fmt/format.h>

#include "errors.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"

namespace tavox::py::node {

nb::object Node::persist(const std::string& actor, const std::string& key, Op op) {
    nb::object future = this->future();
    if (auto entered = cluster()) {
        std::visit(
            [&](auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, op::Take>) {
                    cluster::activate(*entered, future, actor, key, std::move(o.initial));
                } else if constexpr (std::is_same_v<T, op::Write>) {
                    cluster::commit(*entered, future, actor, key, o.activation, std::move(o.pages), o.active);
                } else {
                    cluster::delete_(*entered, future, actor, key, o.activation, o.active);
                }
            },
            op);
        return future;
    }
    {
        std::lock_guard lock(cluster_object.mutex);
        if (cluster_object.value) {
            future.attr("set_exception")(nb::steal(PyObject_CallOneArg(
                errors::unavailable(), nb::str(fmt::format("{}/{}: this node is not in its cluster", actor, key).c_str()).ptr())));
            return future;
        }
    }
    // A durable type also reaches the store object; that road is the durable
    // store calls', and until a store is wired every type keeps its state here.
    std::visit(
        [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Take>) {
                std::optional<core::store::Held> held;
                {
                    std::lock_guard lock(local_store.mutex);
                    held = local_store.value.restore(actor, key, std::nullopt, std::move(o.initial));
                }
                future.attr("set_result")(cluster::make_taken(std::move(held)));
            } else if constexpr (std::is_same_v<T, op::Write>) {
                {
                    std::lock_guard lock(local_store.mutex);
                    local_store.value.write(actor, key, std::move(o.pages), o.active, false);
                }
                written.fetch_add(1);
                future.attr("set_result")(nb::none());
            } else {
                {
                    std::lock_guard lock(local_store.mutex);
                    local_store.value.delete_(actor, key);
                }
                written.fetch_add(1);
                future.attr("set_result")(nb::none());
            }
        },
        op);
    return future;
}

}  // namespace tavox::py::node

// Queries of a joined node: a task on the transport threads awaits the node
// task's answer and hands it to the loop, which settles the caller's future.
#include "node/cluster/entered.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "callback.hpp"
#include "errors.hpp"
#include "node/cluster/joined.hpp"
#include "node/cluster/taken.hpp"
#include "node/ids.hpp"
#include "owned.hpp"

namespace tavox::py::node::cluster {

namespace {

using tavox::node::node::Done;
using tavox::node::node::Placed;
using Failure = tavox::node::replication::service::Failure;
using Kept = std::vector<core::replication::replica::Kept>;
using Landed = std::variant<tavox::node::node::Taken, Done, Kept, Placed>;

nb::object failure(const Failure& f) {
    PyObject* cls = f.kind == Failure::Kind::fenced      ? errors::fencing()
                    : f.kind == Failure::Kind::too_large ? errors::message_too_large()
                                                         : errors::unavailable();
    nb::object e = nb::steal(PyObject_CallOneArg(cls, nb::str(f.message.c_str(), f.message.size()).ptr()));
    if (!e) throw nb::python_error();
    return e;
}

// The value the answer gives the future; an exception object for a failure.
std::pair<nb::object, bool> outcome(Landed& landed) {
    return std::visit(
        [](auto& a) -> std::pair<nb::object, bool> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, tavox::node::node::Taken>) {
                if (!a) return {failure(a.error()), false};
                return {make_taken(std::move(*a)), true};
            } else if constexpr (std::is_same_v<T, Done>) {
                if (!a) return {failure(a.error()), false};
                return {nb::none(), true};
            } else if constexpr (std::is_same_v<T, Kept>) {
                nb::list out;
                for (const auto& k : a) out.append(nb::make_tuple(k.actor, k.key, nb::bool_(k.deleted)));
                return {std::move(out), true};
            } else {
                return {located(a.owner, a.replicas), true};
            }
        },
        landed);
}

// Settles the future on the loop, unless its caller gave up. An answer that
// cannot be built fails the future with that error, so that none waits forever.
void resolve(Landed landed, nb::handle future) {
    if (callback::done(future)) return;
    nb::object value;
    bool ok;
    try {
        std::tie(value, ok) = outcome(landed);
    } catch (nb::python_error& e) {
        future.attr("set_exception")(e.value());
        throw;
    }
    future.attr(ok ? "set_result" : "set_exception")(value);
}

// The command has been queued already, on the loop, in the order the calls
// were made (two writes of a key reach the node task in the order they were
// issued); a task on the transport threads awaits its answer.
template <class Answer>
void dispatch(const Entered& entered, nb::handle future, asio::awaitable<Answer> answer) {
    auto task = [](std::shared_ptr<Joined> joined, owned::Owned future,
                   asio::awaitable<Answer> answer) -> asio::awaitable<void> {
        Landed landed = co_await std::move(answer);
        auto bell = joined->bell;
        bell->push([landed = std::make_shared<Landed>(std::move(landed)), future = std::move(future)] {
            resolve(std::move(*landed), nb::handle(future.get()));
        });
    };
    entered.joined->spawner.spawn(task(entered.joined, owned::Owned::borrow(future.ptr()), std::move(answer)));
}

}  // namespace

nb::object located(const std::optional<core::node::NodeId>& owner, const std::vector<core::node::NodeId>& replicas) {
    nb::list items;
    for (const auto& r : replicas) items.append(ids::python(r));
    return nb::module_::import_("tavox").attr("Placement")(owner ? ids::python(*owner) : nb::none(), nb::tuple(items));
}

void placed(const Entered& entered, nb::handle future, std::string actor, std::string key) {
    dispatch(entered, future, entered.node.placed(std::move(actor), std::move(key)));
}

void stored(const Entered& entered, nb::handle future) { dispatch(entered, future, entered.node.stored()); }

void activate(const Entered& entered, nb::handle future, std::string actor, std::string key,
              std::optional<core::store::Pages> initial) {
    dispatch(entered, future, entered.node.activate(std::move(actor), std::move(key), std::move(initial)));
}

void commit(const Entered& entered, nb::handle future, std::string actor, std::string key, std::uint64_t activation,
            core::store::Pages pages, bool active) {
    dispatch(entered, future,
             entered.node.commit(std::move(actor), std::move(key), activation, std::move(pages), active));
}

void delete_(const Entered& entered, nb::handle future, std::string actor, std::string key,
             std::uint64_t activation, bool active) {
    dispatch(entered, future, entered.node.delete_(std::move(actor), std::move(key), activation, active));
}

}  // namespace tavox::py::node::cluster

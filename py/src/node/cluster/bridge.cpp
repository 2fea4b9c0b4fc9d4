#include "node/cluster/bridge.hpp"

#include <variant>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "node/activation.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"
#include "owned.hpp"

namespace tavox::py::node::cluster {

namespace {

namespace ask = tavox::node::node::ask;
namespace events = tavox::node::events;
using tavox::node::node::Host;
using tavox::node::replication::service::Storing;
using NodeShare = owned::Share<Node>;
using tavox::node::membership::service::Member;

CarrierOf find_carrier = nullptr;

// The observer's bit of a node task event.
Event bit(const events::Event& e) {
    return std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, events::MemberChanged>) return Event::MemberChanged;
            if constexpr (std::is_same_v<T, events::WriteFailed>) return Event::WriteFailed;
            if constexpr (std::is_same_v<T, events::HandoffStarted>) return Event::HandoffStarted;
            if constexpr (std::is_same_v<T, events::HandoffEnded> || std::is_same_v<T, events::Abandoned>)
                return Event::HandoffEnded;
            if constexpr (std::is_same_v<T, events::ConnectionLost>) return Event::ConnectionLost;
            if constexpr (std::is_same_v<T, events::MessageDropped>) return Event::MessageDropped;
        },
        e);
}

nb::str str(std::string_view s) { return nb::str(s.data(), s.size()); }

// The positional arguments of the package's event class.
nb::object payload(const events::Event& e) {
    return std::visit(
        [](const auto& v) -> nb::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, events::MemberChanged>) {
                nb::object previous = v.previous ? nb::object(str(core::membership::table::name(*v.previous)))
                                                 : nb::none();
                return nb::make_tuple(identity(v.node), str(core::membership::table::name(v.status)), previous);
            } else if constexpr (std::is_same_v<T, events::WriteFailed>) {
                return nb::make_tuple(v.actor, v.key, str(events::name(v.operation)),
                                      str(tavox::node::replication::service::name(v.failure.kind)),
                                      v.failure.message);
            } else if constexpr (std::is_same_v<T, events::HandoffStarted> ||
                                 std::is_same_v<T, events::HandoffEnded>) {
                return nb::make_tuple(v.actor, str(events::name(v.direction)));
            } else if constexpr (std::is_same_v<T, events::Abandoned>) {
                nb::list keys;
                for (const auto& k : v.keys) keys.append(str(k));
                return nb::make_tuple(v.actor, "out", nb::tuple(keys));
            } else if constexpr (std::is_same_v<T, events::ConnectionLost>) {
                return nb::make_tuple(identity(v.node));
            } else {
                return nb::make_tuple(v.actor, v.key, v.reason);
            }
        },
        e);
}

// The store object of a system, shared with the transport threads.
struct Python {
    std::shared_ptr<owned::Owned> object;
};
using Store = std::variant<std::monostate, Python, std::shared_ptr<Carrier>>;

class Bridge final : public Host {
public:
    Bridge(Store store, std::weak_ptr<Node> node, std::shared_ptr<inbox::Bell> bell)
        : store_(std::move(store)), node_(std::move(node)), bell_(std::move(bell)) {}

    void hand(const Handle&, core::mailbox::Command command) override {
        over([command = std::move(command)](Node& node) mutable { node.take(std::move(command)); });
    }

    void settle(std::int64_t id, core::outcome::Outcome outcome) override {
        over([id, outcome = std::move(outcome)](Node& node) mutable { node.settle(id, std::move(outcome)); });
    }

    void members(std::vector<Member> members) override {
        over([members = std::move(members)](Node& node) mutable {
            std::lock_guard lock(node.members.mutex);
            node.members.value = std::move(members);
        });
    }

    void meet(const Handle& handle, std::string actor) override {
        // Weakly: a closure the loop never runs must not keep the node task's
        // connections past the threads they run on.
        over([reach = std::weak_ptr(handle.reach()), actor = std::move(actor)](Node& node) {
            auto strong = reach.lock();
            if (!strong) return;
            if (auto def = node.resolve(actor)) Handle(std::move(strong)).ask(ask::Learn{kind(*def)});
        });
    }

    void attach(const Handle&, std::string actor, std::string key) override {
        over([actor = std::move(actor), key = std::move(key)](Node& node) {
            if (node.stopping.load()) return;
            node.attach(actor, key);
        });
    }

    void release(std::string actor, std::string key) override {
        over([actor = std::move(actor), key = std::move(key)](Node& node) {
            nb::object act = node.activation(actor, key);
            if (!act) return;
            if (!node.stopping.load()) {
                activation::release(act);
                return;
            }
            {
                auto lock = activation::get(act).held();
                activation::get(act).state.winding_down = true;
            }
            activation::wake(act);
        });
    }

    void cancel(std::string_view actor, std::string_view key, const core::node::Target& request) override {
        over([actor = std::string(actor), key = std::string(key), request](Node& node) {
            node.cancelled(actor, key, request);
        });
    }

    void removed() override {
        over([](Node& node) { node.removed(); });
    }

    void observe(events::Event event) override {
        auto node = node_.lock();
        if (!node || !node->wants(bit(event))) return;
        bell_->push([node = NodeShare(std::move(node)), event = std::move(event)] {
            try {
                node->running();
            } catch (nb::builtin_exception&) {
                return;  // the system has not started, or has stopped
            }
            Event which = bit(event);
            if (!node->wants(which)) return;
            try {
                node->observe(which, payload(event));
            } catch (nb::python_error&) {
                // An event that cannot be built is lost: the closure never fails.
            }
        });
    }

    void store(const Handle& handle, Storing request) override {
        if (std::holds_alternative<std::monostate>(store_)) {
            handle.ask(ask::Carried{request.id, std::unexpected(std::string("this system has no store, which a durable type needs: pass store= to its ActorSystem"))});
        } else if (auto* carrier = std::get_if<std::shared_ptr<Carrier>>(&store_)) {
            (*carrier)->carry(handle, std::move(request));
        } else {
            auto object = std::get<Python>(store_).object;
            // The store protocol's calls land with the durable store; until then
            // a Python store object cannot serve a joined node.
            (void)object;
            handle.ask(ask::Carried{request.id, std::unexpected(std::string("a store object is not reachable from a cluster node yet"))});
        }
    }

private:
    // Queues `apply` for the loop with a strong share of the node; nothing
    // when the node is gone.
    template <class F>
    void over(F apply) {
        auto node = node_.lock();
        if (!node) return;
        bell_->push([node = NodeShare(std::move(node)), apply = std::move(apply)]() mutable { apply(*node.get()); });
    }

    Store store_;
    std::weak_ptr<Node> node_;
    std::shared_ptr<inbox::Bell> bell_;
};

}  // namespace

void carriers(CarrierOf find) { find_carrier = find; }

std::shared_ptr<Host> bridge(const std::shared_ptr<Node>& node, std::shared_ptr<inbox::Bell> bell) {
    Store store;
    if (node->store_object) {
        std::shared_ptr<Carrier> carrier = find_carrier ? find_carrier(node->store_object) : nullptr;
        if (carrier) {
            store = std::move(carrier);
        } else {
            store = Python{std::make_shared<owned::Owned>(owned::Owned::borrow(node->store_object.ptr()))};
        }
    }
    return std::make_shared<Bridge>(std::move(store), node, std::move(bell));
}

}  // namespace tavox::py::node::cluster

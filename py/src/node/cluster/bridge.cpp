#include "node/cluster/bridge.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "node/cluster/joined.hpp"
#include "node/mod.hpp"
#include "node/storage.hpp"
#include "owned.hpp"
#include "stores.hpp"

namespace tavox::py::node::cluster {

namespace {

namespace ask = tavox::node::node::ask;
namespace events = tavox::node::events;
using tavox::node::node::Host;
using tavox::node::replication::service::Carried;
using tavox::node::replication::service::Storing;
using NodeShare = owned::Share<Node>;
using tavox::node::membership::service::Member;

// The store object of a system, shared with the transport threads.
struct Python {
    std::shared_ptr<owned::Owned> object;
};
// The built-in SQL store: its requests run on the store's own threads and
// answer the node task from there, without the loop.
struct Sql {
    std::shared_ptr<stores::State> state;
};
using Store = std::variant<std::monostate, Python, Sql>;

// About what a closure holds besides its bytes.
constexpr std::uint64_t closure_weight = 128;

std::uint64_t weight_of(const core::mailbox::Command& command) {
    return std::visit(
        [](const auto& c) -> std::uint64_t {
            using C = std::decay_t<decltype(c)>;
            std::uint64_t n = closure_weight + c.actor.size() + c.key.size();
            if constexpr (std::is_same_v<C, core::mailbox::Deliver>) n += c.message.size();
            else if (c.state) n += c.state->size();
            return n;
        },
        command);
}

std::uint64_t weight_of(const core::outcome::Outcome& outcome) {
    if (auto* v = std::get_if<core::outcome::Value>(&outcome)) return closure_weight + v->data.size();
    return closure_weight;
}

class Bridge final : public Host {
public:
    Bridge(Store store, std::weak_ptr<Node> node, std::shared_ptr<inbox::Bell> bell, std::uint64_t limit)
        : store_(std::move(store)), node_(std::move(node)), bell_(std::move(bell)), limit_(limit) {}

    // The node task takes nothing more from its peers while the loop has
    // this much to run: they wait under their flow control, and nothing is
    // lost or refused.
    bool crowded() const override { return bell_->weight() > limit_; }

    void hand(const Handle&, core::mailbox::Command command) override {
        auto weight = weight_of(command);
        over([command = std::move(command)](Node& node) mutable { node.intake.take(std::move(command)); }, weight);
    }

    void settle(std::int64_t id, core::outcome::Outcome outcome) override {
        auto weight = weight_of(outcome);
        over([id, outcome = std::move(outcome)](Node& node) mutable { node.replies.settle(id, std::move(outcome)); },
             weight);
    }

    void forsaken(std::int64_t id, core::outcome::Outcome outcome) override {
        over([id, outcome = std::move(outcome)](Node& node) mutable {
            node.replies.settle(id, std::move(outcome), true);
        });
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
            if (auto def = node.catalog.resolve(actor)) Handle(std::move(strong)).ask(ask::Learn{kind(*def)});
        });
    }

    void attach(const Handle&, std::string actor, std::string key) override {
        over([actor = std::move(actor), key = std::move(key)](Node& node) {
            if (node.stopping.load()) return;
            node.intake.attach(actor, key);
        });
    }

    void release(std::string actor, std::string key) override {
        over([actor = std::move(actor), key = std::move(key)](Node& node) {
            node.intake.released(actor, key);
        });
    }

    void cancel(std::string_view actor, std::string_view key, const core::node::Target& request) override {
        over([actor = std::string(actor), key = std::string(key), request](Node& node) {
            node.replies.cancelled(actor, key, request);
        });
    }

    void removed() override {
        over([](Node& node) { node.removed(); });
    }

    void observe(events::Event event) override {
        auto node = node_.lock();
        if (!node || !node->observer.wants(observe::bit(event))) return;
        bell_->push([node = NodeShare(std::move(node)), event = std::move(event)] {
            try {
                node->running();
            } catch (nb::builtin_exception&) {
                return;  // the system has not started, or has stopped
            }
            Event which = observe::bit(event);
            if (!node->observer.wants(which)) return;
            try {
                node->observer.observe(which, observe::arguments(event));
            } catch (nb::python_error&) {
                // An event that cannot be built is lost: the closure never fails.
            }
        });
    }

    void store(const Handle& handle, Storing request) override {
        if (std::holds_alternative<std::monostate>(store_)) {
            handle.ask(ask::Carried{request.id, std::unexpected(std::string(storage::no_store))});
        } else if (auto* sql = std::get_if<Sql>(&store_)) {
            auto shared = stores::shares(*sql->state);
            if (!shared) {
                handle.ask(ask::Carried{request.id, std::unexpected(std::string(stores::not_open))});
                return;
            }
            // Weakly: a request the store's threads still run must not keep
            // the node task's connections past the transport threads.
            stores::carry(std::move(*shared), std::move(request),
                          [reach = std::weak_ptr(handle.reach())](std::uint64_t id, Carried result) {
                              if (auto strong = reach.lock()) Handle(std::move(strong)).ask(ask::Carried{id, std::move(result)});
                          });
        } else {
            // A store object answers on the loop: its call is awaited there
            // under the request's time limit.
            bell_->push([object = std::get<Python>(store_).object, reach = std::weak_ptr(handle.reach()),
                         request = std::move(request)]() mutable {
                auto answer = [reach, id = request.id](Carried result) {
                    if (auto strong = reach.lock()) Handle(std::move(strong)).ask(ask::Carried{id, std::move(result)});
                };
                double limit = std::chrono::duration<double>(request.limit).count();
                try {
                    storage::perform(nb::handle(object->get()), request.actor, request.key, limit, request.storage,
                                     answer);
                } catch (nb::python_error& e) {
                    answer(std::unexpected(storage::described(e.value(), limit)));
                }
            });
        }
    }

    // A warning of the logger "tavox", written on the loop, as the
    // transport's are.
    void warn(std::string text) override {
        over([text = std::move(text)](Node&) {
            nb::module_::import_("logging").attr("getLogger")("tavox").attr("warning")("%s", text);
        });
    }

private:
    // Queues `apply` for the loop with a strong share of the node; nothing
    // when the node is gone.
    template <class F>
    void over(F apply, std::uint64_t weight = closure_weight) {
        auto node = node_.lock();
        if (!node) return;
        bell_->push([node = NodeShare(std::move(node)), apply = std::move(apply)]() mutable { apply(*node.get()); },
                    weight);
    }

    Store store_;
    std::weak_ptr<Node> node_;
    std::shared_ptr<inbox::Bell> bell_;
    std::uint64_t limit_;
};

}  // namespace

std::shared_ptr<Host> bridge(const std::shared_ptr<Node>& node, std::shared_ptr<inbox::Bell> bell,
                             std::uint64_t limit) {
    Store store;
    if (node->persistence.store_object && stores::is_sql(node->persistence.store_object)) {
        store = Sql{stores::state_of(node->persistence.store_object)};
    } else if (node->persistence.store_object) {
        store = Python{std::make_shared<owned::Owned>(owned::Owned::borrow(node->persistence.store_object.ptr()))};
    }
    return std::make_shared<Bridge>(std::move(store), node, std::move(bell), limit);
}

}  // namespace tavox::py::node::cluster

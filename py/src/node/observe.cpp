// The node task's events as the observer sees them: the class of the package
// each one is built as, and its positional arguments.
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "node/mod.hpp"

namespace tavox::py::node {

namespace {

namespace events = ::tavox::node::events;

nb::object status(core::membership::table::Status s) {
    auto text = core::membership::table::name(s);
    return nb::str(text.data(), text.size());
}

nb::object text(std::string_view s) { return nb::str(s.data(), s.size()); }

// The class bit of an event, and the arguments of its class.
std::pair<Event, nb::object> built(const events::Event& event) {
    return std::visit(
        [](const auto& e) -> std::pair<Event, nb::object> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, events::MemberChanged>) {
                nb::object previous = e.previous ? status(*e.previous) : nb::none();
                return {Event::MemberChanged, nb::make_tuple(identity(e.node), status(e.status), previous)};
            } else if constexpr (std::is_same_v<T, events::WriteFailed>) {
                return {Event::WriteFailed,
                        nb::make_tuple(e.actor, e.key, text(events::name(e.operation)),
                                       text(::tavox::node::replication::service::name(e.failure.kind)),
                                       e.failure.message)};
            } else if constexpr (std::is_same_v<T, events::HandoffStarted>) {
                return {Event::HandoffStarted, nb::make_tuple(e.actor, text(events::name(e.direction)))};
            } else if constexpr (std::is_same_v<T, events::HandoffEnded>) {
                return {Event::HandoffEnded, nb::make_tuple(e.actor, text(events::name(e.direction)))};
            } else if constexpr (std::is_same_v<T, events::Abandoned>) {
                nb::list keys;
                for (const auto& k : e.keys) keys.append(nb::str(k.c_str(), k.size()));
                return {Event::HandoffEnded, nb::make_tuple(e.actor, "out", nb::tuple(keys))};
            } else if constexpr (std::is_same_v<T, events::ConnectionLost>) {
                return {Event::ConnectionLost, nb::make_tuple(identity(e.node))};
            } else {
                return {Event::MessageDropped, nb::make_tuple(e.actor, e.key, e.reason)};
            }
        },
        event);
}

Event bit(const events::Event& event) {
    switch (event.index()) {
        case 0: return Event::MemberChanged;
        case 1: return Event::WriteFailed;
        case 2: return Event::HandoffStarted;
        case 3:
        case 4: return Event::HandoffEnded;
        case 5: return Event::ConnectionLost;
        default: return Event::MessageDropped;
    }
}

}  // namespace

void Node::observe(const events::Event& event) {
    // Unwanted events are dropped before anything is built.
    if (!wants(bit(event))) return;
    try {
        auto [cls, arguments] = built(event);
        observe(cls, std::move(arguments));
    } catch (const std::exception&) {
        // An event that cannot be built is lost, silently.
    }
}

}  // namespace tavox::py::node

// What the observer is told: the events of the Python side and of the node
// task, each built as the package's class of its kind and handed to the
// observer on the loop, and only those the observer wants.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <nanobind/nanobind.h>
#include <tavox/node/events.hpp>

namespace tavox::py::node::observe {

namespace nb = nanobind;
namespace events = ::tavox::node::events;

// Event classes in the order of the observer's mask.
enum class Event : std::uint8_t {
    MemberChanged = 0,
    ActivationStarted = 1,
    ActivationEnded = 2,
    ActivationFailed = 3,
    WriteFailed = 4,
    HandoffStarted = 5,
    HandoffEnded = 6,
    ConnectionLost = 7,
    MessageDropped = 8,
};

// The observer's class of a node task event.
Event bit(const events::Event& event);
// The positional arguments of the package's class for a node task event.
nb::object arguments(const events::Event& event);

// The observer to keep: the package's LoggingObserver when absent.
nb::object observing(nb::handle observer);

class Observer {
public:
    // Calls `function` with `argument` on the node's loop, soon; raises when
    // the node has no loop.
    using Soon = std::move_only_function<void(nb::handle function, nb::handle argument)>;

    // `object`: what `observing` kept; `soon`: how an event reaches it.
    Observer(nb::object object, Soon soon) : object(std::move(object)), soon_(std::move(soon)) {}
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    const nb::object object;

    bool wants(Event e) const { return wanted_.load(std::memory_order_relaxed) & (1u << unsigned(e)); }
    // Reads the observer's `wants` into the mask.
    void subscribe();
    // Observer events of the Python side, built from their class's arguments.
    void observe(Event event, nb::object payload);
    // An event of the node task, or a store failure reported like one.
    void observe(const events::Event& event);

private:
    Soon soon_;
    std::atomic<std::uint16_t> wanted_{0xffff};
};

}  // namespace tavox::py::node::observe

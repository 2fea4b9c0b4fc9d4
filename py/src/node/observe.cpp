// What the observer is told: the node task's events as the observer sees
// them (the class of the package each one is built as, and its positional
// arguments), and the events of the Python side, each handed to the observer
// on the loop.
#include "node/observe.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "node/ids.hpp"


namespace tavox::py::node::observe {

namespace {

// The package's event classes, in the order of the mask.
constexpr const char* names[] = {"MemberChanged", "ActivationStarted", "ActivationEnded",
                                 "ActivationFailed", "WriteFailed", "HandoffStarted",
                                 "HandoffEnded", "ConnectionLost", "MessageDropped"};

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

}  // namespace

Event bit(const events::Event& event) {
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
        event);
}

nb::object arguments(const events::Event& event) {
    return std::visit(
        [](const auto& v) -> nb::object {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, events::MemberChanged>) {
                nb::object previous = v.previous ? nb::object(text(core::membership::table::name(*v.previous)))
                                                 : nb::none();
                return nb::make_tuple(ids::python(v.node), text(core::membership::table::name(v.status)), previous);
            } else if constexpr (std::is_same_v<T, events::WriteFailed>) {
                return nb::make_tuple(v.actor, v.key, text(events::name(v.operation)),
                                      text(::tavox::node::replication::service::name(v.failure.kind)),
                                      v.failure.message);
            } else if constexpr (std::is_same_v<T, events::HandoffStarted> ||
                                 std::is_same_v<T, events::HandoffEnded>) {
                return nb::make_tuple(v.actor, text(events::name(v.direction)));
            } else if constexpr (std::is_same_v<T, events::Abandoned>) {
                nb::list keys;
                for (const auto& k : v.keys) keys.append(text(k));
                return nb::make_tuple(v.actor, "out", nb::tuple(keys));
            } else if constexpr (std::is_same_v<T, events::ConnectionLost>) {
                return nb::make_tuple(ids::python(v.node));
            } else {
                return nb::make_tuple(v.actor, v.key, v.reason);
            }
        },
        event);
}

nb::object observing(nb::handle observer) {
    if (observer.is_none()) return nb::module_::import_("tavox").attr("LoggingObserver")();
    if (!PyCallable_Check(observer.ptr()))
        throw nb::type_error(fmt::format("observer is {}, which cannot be called with an event",
                                         nb::cast<std::string>(nb::repr(observer)))
                                 .c_str());
    return nb::borrow(observer);
}

void Observer::subscribe() {
    PyObject* wants = PyObject_GetAttrString(object.ptr(), "wants");
    if (!wants) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        wanted_.store(0xffff);
        return;
    }
    Py_DECREF(wants);
    nb::object call = object.attr("wants");
    nb::module_ tavox = nb::module_::import_("tavox");
    std::uint16_t mask = 0;
    for (unsigned i = 0; i < 9; ++i) {
        int truth = PyObject_IsTrue(call(tavox.attr(names[i])).ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) mask |= std::uint16_t(1u << i);
    }
    wanted_.store(mask);
}

void Observer::observe(Event event, nb::object payload) {
    try {
        nb::object cls = nb::module_::import_("tavox").attr(names[unsigned(event)]);
        nb::object made = cls(*payload);
        soon_(object, made);
    } catch (const std::exception&) {
        // An event that cannot be built or scheduled is lost, silently: also
        // when the node has no loop to hand it to.
    }
}

void Observer::observe(const events::Event& event) {
    // Unwanted events are dropped before anything is built.
    if (!wants(bit(event))) return;
    try {
        observe(bit(event), arguments(event));
    } catch (const std::exception&) {
        // An event that cannot be built is lost, silently.
    }
}

}  // namespace tavox::py::node::observe

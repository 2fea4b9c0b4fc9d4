/*
 * Carries a replica answer through Python as an opaque object whose content can be taken out once.
 * add() must run before make_taken(), which allocates from the class stored there.
 */
#include "node/cluster/taken.hpp"

namespace tavox::py::node::cluster {

namespace {
nb::object taken_class;  // kept: the module does not hold it
}

void add(nb::module_& m) {
    auto cls = nb::class_<Taken>(m, "Taken",
                                 "What the replicas hold for a key, or nothing when no replica has a state for it.");
    taken_class = nb::borrow(cls);
    nb::delattr(m, "Taken");
}

nb::object make_taken(std::optional<core::store::Held> held) {
    nb::object self = nb::inst_alloc(taken_class);
    // inst_alloc gives raw storage: the value is constructed in place before the instance is
    // marked ready.
    auto* t = new (nb::inst_ptr<Taken>(self)) Taken();
    t->held = std::move(held);
    nb::inst_mark_ready(self);
    return self;
}

std::optional<core::store::Held> taken(nb::handle object) {
    if (!nb::isinstance<Taken>(object)) throw nb::type_error("the take did not answer a Taken");
    auto* t = nb::inst_ptr<Taken>(object);
    std::lock_guard lock(t->mutex);
    // Empties the object, so a second call returns nullopt, just as if no replica had a state.
    return std::exchange(t->held, std::nullopt);
}

}  // namespace tavox::py::node::cluster

/*
 * Turns a request for a schedule into an entry of the activation and gives Python an object for
 * it. `schedule` encodes the message, enters it, has the entries written, and arms the timer and
 * resolves the awaitable only on a confirmed write; a failed write takes the entry out again. The
 * Python object copies name, message and interval, while its due time and its cancelling go back
 * to the activation. `add` must run before such an object is made, since it sets the class they
 * are allocated from.
 */
#include "node/schedules.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <tavox/core/schedule.hpp>

#include "actor.hpp"
#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "generic.hpp"
#include "node/activation/scheduling.hpp"
#include "node/mod.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"

namespace tavox::py::node::schedules {

namespace {

using activation::Activation;
using activation::Scheduled;

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// What Python sees of one entry: a snapshot of it, and a handle on the live
// entry of the same id.
struct Schedule {
    std::string name;
    std::optional<actor::Duration> interval;
    nb::object activation;
    nb::object message;
    // `due` and `cancel` find the live entry by this id and not by name, so an object whose entry
    // was replaced under the same name does not reach the newer one.
    std::uint64_t id = 0;
};

nb::object class_object;

// The 128-bit argument lets two 64-bit times be added without overflow before the sum is cut to
// the 64-bit range.
std::int64_t clamp(__int128 v) { return v > most ? most : v < least ? least : std::int64_t(v); }

// A duration in microseconds, saturating: a schedule's interval never becomes
// a value that reads as a one-off.
std::int64_t micros(actor::Duration d) {
    // Nanoseconds below a whole microsecond are dropped: 2 s and 1,500 ns give 2,000,001.
    __int128 v = __int128(d.seconds) * 1'000'000 + d.nanos / 1000;
    return v > most ? most : std::int64_t(v);
}


actor::Duration duration_of(std::uint64_t every) {
    // 2,500,000 gives 2 s and 500,000,000 ns; the remainder is at most 999,999,000 ns, which fits
    // 32 bits.
    return actor::Duration{every / 1'000'000, std::uint32_t(every % 1'000'000 * 1000)};
}


nb::object make(Schedule s) {
    // The memory comes uninitialised, so the value is constructed in place first and marked ready
    // after; from then on nanobind destroys it along with the object.
    nb::object self = nb::inst_alloc(class_object);
    new (nb::inst_ptr<Schedule>(self)) Schedule(std::move(s));
    nb::inst_mark_ready(self);
    return self;
}

nb::object snapshot(nb::handle act, const core::schedule::Schedule& s, nb::handle object, std::uint64_t id) {
    std::optional<actor::Duration> interval;
    if (s.every) interval = duration_of(*s.every);
    return make(Schedule{s.name, interval, nb::borrow(act), nb::borrow(object), id});
}

// An aware UTC datetime of wall-clock microseconds, held to what datetime can show.
nb::object moment(std::int64_t due) {
    nb::module_ datetime = nb::module_::import_("datetime");
    nb::object utc = datetime.attr("timezone").attr("utc");
    nb::object cls = datetime.attr("datetime");
    constexpr std::int64_t last = 253402300799999999;   // 9999-12-31 23:59:59.999999
    constexpr std::int64_t first = -62135596800000000;  // 0001-01-01 00:00:00
    // Python raises OverflowError past these bounds, and a due time saturated by `clamp` lies far
    // outside them.
    if (due >= last) return cls.attr("max").attr("replace")(nb::arg("tzinfo") = utc);
    if (due <= first) return cls.attr("min").attr("replace")(nb::arg("tzinfo") = utc);
    nb::object epoch = cls.attr("fromtimestamp")(0, utc);
    // Whole microseconds are added to the epoch, so nothing is rounded through a floating-point
    // timestamp: 1,500,000 gives 1970-01-01 00:00:01.500000.
    return epoch + datetime.attr("timedelta")(0, 0, due);
}



std::string text_of(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }


}  // namespace








nb::object schedule(nb::handle self, nb::handle name, nb::handle delay, nb::handle interval, nb::handle message) {
    auto& a = activation::get(self);
    if (!PyUnicode_Check(name.ptr()))
        throw nb::type_error(fmt::format("name is {}, which is not a str", nb::cast<std::string>(nb::repr(name))).c_str());
    std::string title = nb::cast<std::string>(name);
    actor::Duration wait = actor::period("delay", delay);
    std::optional<actor::Duration> every;
    if (!interval.is_none()) {
        every = actor::period("interval", interval);
        if (*every == actor::Duration{})
            throw nb::value_error(fmt::format("interval is {}, which is not positive", text_of(interval)).c_str());
    }
    nb::object messages = activation::message_schema(self);
    const auto& schema = schema::get(messages);
    // Encoded before the entry exists, so a message that does not fit the schema raises and leaves
    // no schedule behind.
    auto bytes = schema.write(schema.tree.message, message.ptr());
    if (!bytes) errors::raise(std::move(bytes.error()));
    // A delay too long for 64 bits saturates at the far end instead of wrapping into the past.
    std::int64_t due = clamp(__int128(activation::wall_micros()) + micros(wait));
    std::optional<std::uint64_t> every_us;
    if (every) every_us = std::uint64_t(micros(*every));
    std::uint64_t id = activation::schedule(
        self, core::schedule::Schedule{title, std::move(*bytes), due, every_us}, nb::borrow(message));
    nb::object made = make(Schedule{title, every, nb::borrow(self), nb::borrow(message), id});
    nb::object written = activation::rescheduled(self);
    // The caller waits on a future of its own and not on the write, because its result is the
    // Schedule and it is settled only after the timer is armed.
    nb::object answer = a.node->future();
    activation::then(self, written, [answer, made, id](nb::handle act, nb::handle w) {
        nb::object error;
        // Asked first, because `exception()` on a cancelled future raises instead of returning.
        if (callback::cancelled(w)) {
            error = nb::steal(PyObject_CallNoArgs(nb::module_::import_("asyncio").attr("CancelledError").ptr()));
        } else {
            nb::object e = w.attr("exception")();
            if (!e.is_none()) error = std::move(e);
        }
        if (!error) {
            // Armed even when nobody waits for the answer any more: the write is confirmed, so the
            // schedule stands.
            activation::arm(act, id);
            // A future that is already done refuses a result with InvalidStateError.
            if (!callback::done(answer)) answer.attr("set_result")(made);
            return;
        }
        // Without a confirmed write the entry goes, and the caller gets the write's own error, or
        // a CancelledError if the write was cancelled.
        activation::unschedule(act, id);
        if (!callback::done(answer)) answer.attr("set_exception")(error);
    });
    return awaited::wrap(answer);
}

nb::dict listed(nb::handle self) {
    std::vector<nb::object> made;
    // New objects are made on each call; two for the same entry are distinct in Python but share
    // its id.
    for (const auto& [schedule, object, id] : activation::schedules(self)) made.push_back(snapshot(self, schedule, object, id));
    nb::dict out;
    for (auto& m : made) out[nb::str(nb::inst_ptr<Schedule>(m)->name.c_str())] = m;
    return out;
}

void add(nb::module_& m) {
    auto cls = nb::class_<Schedule>(m, "Schedule",
                                    "A message a key tells itself at a time, once or on an interval, which its replicas "
                                    "keep.");
    cls.def_prop_ro("name", [](const Schedule& s) { return s.name; },
                    "What the key calls it: no two of its schedules share a name.");
    cls.def_prop_ro("message", [](const Schedule& s) { return s.message; }, "The message it tells the key.");
    cls.def_prop_ro(
        "interval",
        [](const Schedule& s) -> nb::object { return s.interval ? actor::timedelta(*s.interval) : nb::none(); },
        "How long after each time it goes off it goes off again. `None` for one that goes off once.");
    cls.def_prop_ro(
        "due",
        [](const Schedule& s) -> nb::object {
            // Read from the activation each time, so it can change between two reads while the
            // other properties stay as they were copied.
            auto due = activation::due(s.activation, s.id);
            return due ? moment(*due) : nb::none();
        },
        "When it goes off next, or `None` once it is over or another of its name took its place.");
    cls.def(
        "cancel",
        [](const Schedule& s) {
            // With nothing left to cancel there is nothing to write: the caller gets a future that
            // is already done, so cancelling a finished schedule is no error.
            if (!activation::cancel_schedule(s.activation, s.id)) {
                nb::object done = activation::get(s.activation).node->future();
                done.attr("set_result")(nb::none());
                return awaited::wrap(done);
            }
            nb::object written = activation::rescheduled(s.activation);
            activation::unscheduled(s.activation);
            return awaited::wrap(written);
        },
        "Stop it, and return once the replicas no longer have it.");
    cls.def_static(
        "__class_getitem__", [](nb::handle item) { return generic::aliased(class_object, generic::subscript(item)); },
        nb::arg("item").none());
    class_object = nb::borrow(cls);
    signature::method(cls, "cancel", "cancel($self)");
    signature::class_method(cls, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace tavox::py::node::schedules


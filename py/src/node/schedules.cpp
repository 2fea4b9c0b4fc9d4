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
#include "node/activation/reading.hpp"
#include "node/activation/writing.hpp"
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
    std::uint64_t id = 0;
};

nb::object class_object;

std::int64_t clamp(__int128 v) { return v > most ? most : v < least ? least : std::int64_t(v); }

// A duration in microseconds, saturating: a schedule's interval never becomes
// a value that reads as a one-off.
std::int64_t micros(actor::Duration d) {
    __int128 v = __int128(d.seconds) * 1'000'000 + d.nanos / 1000;
    return v > most ? most : std::int64_t(v);
}

// The interval of a stored entry: a value past the signed range repeats at
// the largest interval; 0 never repeats.
std::optional<std::int64_t> period_of(const std::optional<std::uint64_t>& every) {
    if (!every || *every == 0) return std::nullopt;
    return *every > std::uint64_t(most) ? most : std::int64_t(*every);
}

actor::Duration duration_of(std::uint64_t every) {
    return actor::Duration{every / 1'000'000, std::uint32_t(every % 1'000'000 * 1000)};
}

Scheduled* find(std::vector<Scheduled>& list, std::uint64_t id) {
    auto it = std::ranges::find_if(list, [id](const Scheduled& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

nb::object make(Schedule s) {
    nb::object self = nb::inst_alloc(class_object);
    new (nb::inst_ptr<Schedule>(self)) Schedule(std::move(s));
    nb::inst_mark_ready(self);
    return self;
}

nb::object snapshot(nb::handle act, const Scheduled& s) {
    std::optional<actor::Duration> interval;
    if (s.schedule.every) interval = duration_of(*s.schedule.every);
    return make(Schedule{s.schedule.name, interval, nb::borrow(act), s.object, s.id});
}

// An aware UTC datetime of wall-clock microseconds, held to what datetime can show.
nb::object moment(std::int64_t due) {
    nb::module_ datetime = nb::module_::import_("datetime");
    nb::object utc = datetime.attr("timezone").attr("utc");
    nb::object cls = datetime.attr("datetime");
    constexpr std::int64_t last = 253402300799999999;   // 9999-12-31 23:59:59.999999
    constexpr std::int64_t first = -62135596800000000;  // 0001-01-01 00:00:00
    if (due >= last) return cls.attr("max").attr("replace")(nb::arg("tzinfo") = utc);
    if (due <= first) return cls.attr("min").attr("replace")(nb::arg("tzinfo") = utc);
    nb::object epoch = cls.attr("fromtimestamp")(0, utc);
    return epoch + datetime.attr("timedelta")(0, 0, due);
}

void cancel_handle(nb::handle h) {
    if (h) h.attr("cancel")();
}

// The schedule's timer went off.
void fire(nb::handle self, std::uint64_t id) {
    auto& a = activation::get(self);
    std::int64_t at = now();
    core::bytes::Bytes message;
    bool repeats = false;
    {
        auto lock = a.held();
        if (a.state.life.ends()) return;
        Scheduled* s = find(a.state.schedules, id);
        if (!s) return;
        s->timer = nb::object();
        message = s->schedule.message;
        if (auto every = period_of(s->schedule.every)) {
            // A late firing goes off once and moves to the first point of the
            // grid after now; one before its time (the clock went back) moves on
            // by one interval.
            __int128 due = s->schedule.due;
            __int128 k = at > due ? (__int128(at) - due) / *every + 1 : 1;
            s->schedule.due = clamp(due + k * *every);
            repeats = true;
        } else {
            std::erase_if(a.state.schedules, [id](const Scheduled& e) { return e.id == id; });
        }
    }
    try {
        a.node->intake.hand(core::mailbox::Deliver{a.actor, a.key, std::move(message), std::nullopt, {}});
    } catch (nb::python_error& e) {
        a.node->intake.dropped(a.actor, a.key, nb::cast<std::string>(nb::str(e.value())));
    } catch (const nb::builtin_exception& e) {
        a.node->intake.dropped(a.actor, a.key, e.what());
    }
    if (repeats) arm(self, id);
    nb::object written = rescheduled(self);
    // The replicas keep the new time, or forget the one-off; what becomes of
    // the write changes nothing here.
    callback::when_done(written, [](nb::handle f) {
        if (!callback::cancelled(f)) f.attr("exception")();
    });
    if (!repeats) unscheduled(self);
}

std::string text_of(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

std::string failure_text(schema::failure::Failure&& f) {
    if (f.kind == schema::failure::Failure::Kind::Python) return text_of(f.error);
    return f.message;
}

}  // namespace

std::int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return clamp(__int128(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000);
}

std::optional<core::bytes::Bytes> page(const std::vector<Scheduled>& list) {
    if (list.empty()) return std::nullopt;
    std::vector<core::schedule::Schedule> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(s.schedule);
    return core::schedule::encode(out);
}

std::vector<nb::object> unarmed(std::vector<Scheduled>& list) {
    std::vector<nb::object> out;
    for (auto& s : list)
        if (s.timer) out.push_back(std::exchange(s.timer, nb::object()));
    return out;
}

nb::object rescheduled(nb::handle self) {
    auto& a = activation::get(self);
    core::store::Pages pages;
    {
        auto lock = a.held();
        pages = a.state.latest;
        pages.erase("@schedules");
        if (auto p = page(a.state.schedules)) pages["@schedules"] = std::move(*p);
    }
    return activation::write(self, activation::Wrote{std::move(pages), nb::object(), false, false, false});
}

void arm(nb::handle self, std::uint64_t id) {
    auto& a = activation::get(self);
    std::int64_t due;
    {
        auto lock = a.held();
        Scheduled* s = find(a.state.schedules, id);
        if (a.state.life.finished() || !s) return;
        due = s->schedule.due;
    }
    std::int64_t at = now();
    std::int64_t delay = due > at ? clamp(__int128(due) - at) : 0;
    double seconds = double(delay / 1'000'000) + double(delay % 1'000'000) * 1000 / 1e9;
    nb::object handle = a.node->call_later(
        seconds, callback::bare([s = nb::borrow(self), id] { fire(s, id); }));
    nb::object replaced;
    {
        auto lock = a.held();
        Scheduled* s = find(a.state.schedules, id);
        // Gone while arming: its firing finds no entry and does nothing.
        if (!s) return;
        replaced = std::exchange(s->timer, std::move(handle));
    }
    cancel_handle(replaced);
}

void unscheduled(nb::handle self) {
    auto& a = activation::get(self);
    std::uint64_t number;
    {
        auto lock = a.held();
        auto& run = a.state.run;
        if (!a.state.schedules.empty() || !run || !run->waiting || run->source_task) return;
        number = a.state.life.run()->number;
        if (a.state.life.idles(number)) return;
    }
    activation::idling(self, number);
}

void restore(nb::handle self, const core::bytes::Bytes& bytes) {
    auto& a = activation::get(self);
    auto decoded = core::schedule::decode(bytes);
    if (!decoded) {
        a.node->intake.dropped(a.actor, a.key,
                               fmt::format("the schedules of the key do not read: {}", decoded.error().text()));
        return;
    }
    actor::Shared def;
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    const auto& schema = schema::get(def->message);
    for (auto& s : *decoded) {
        auto value = schema.read(def->message, schema.tree.message, s.message, a.node);
        if (!value) {
            a.node->intake.dropped(a.actor, a.key,
                            fmt::format("the schedule {} of the key does not read as a message of its type: {}", s.name,
                                        failure_text(std::move(value.error()))));
            continue;
        }
        std::uint64_t id;
        {
            auto lock = a.held();
            id = a.state.next_schedule++;
            a.state.schedules.push_back(Scheduled{std::move(s), std::move(*value), id, nb::object()});
        }
        arm(self, id);
    }
}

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
    actor::Shared def;
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    const auto& schema = schema::get(def->message);
    auto bytes = schema.write(schema.tree.message, message.ptr());
    if (!bytes) errors::raise(std::move(bytes.error()));
    std::int64_t due = clamp(__int128(now()) + micros(wait));
    std::optional<std::uint64_t> every_us;
    if (every) every_us = std::uint64_t(micros(*every));
    std::uint64_t id;
    nb::object replaced;
    {
        auto lock = a.held();
        // A context kept past its activation would write over the key's
        // later state: the schedules of an activation end with it.
        if (a.state.life.finished())
            throw nb::builtin_exception(
                nb::exception_type::runtime_error,
                fmt::format("the activation of {}/{} is over, and its schedules with it", a.actor, a.key).c_str());
        id = a.state.next_schedule++;
        auto it = std::ranges::find_if(a.state.schedules, [&](const Scheduled& s) { return s.schedule.name == title; });
        if (it != a.state.schedules.end()) {
            replaced = std::move(it->timer);
            a.state.schedules.erase(it);
        }
        a.state.schedules.push_back(Scheduled{core::schedule::Schedule{title, std::move(*bytes), due, every_us},
                                              nb::borrow(message), id, nb::object()});
        // A key that has schedules does not idle out: a body that waits with
        // its idle deadline set waits on without it.
        if (auto& run = a.state.life.run()) a.state.life.active(run->number);
    }
    cancel_handle(replaced);
    nb::object made = make(Schedule{title, every, nb::borrow(self), nb::borrow(message), id});
    nb::object written = rescheduled(self);
    nb::object answer = a.node->future();
    activation::then(self, written, [answer, made, id](nb::handle act, nb::handle w) {
        nb::object error;
        if (callback::cancelled(w)) {
            error = nb::steal(PyObject_CallNoArgs(nb::module_::import_("asyncio").attr("CancelledError").ptr()));
        } else {
            nb::object e = w.attr("exception")();
            if (!e.is_none()) error = std::move(e);
        }
        if (!error) {
            arm(act, id);
            if (!callback::done(answer)) answer.attr("set_result")(made);
            return;
        }
        {
            auto& a = activation::get(act);
            auto lock = a.held();
            std::erase_if(a.state.schedules, [id](const Scheduled& s) { return s.id == id; });
        }
        unscheduled(act);
        if (!callback::done(answer)) answer.attr("set_exception")(error);
    });
    return awaited::wrap(answer);
}

nb::dict listed(nb::handle self) {
    auto& a = activation::get(self);
    std::vector<nb::object> made;
    {
        auto lock = a.held();
        made.reserve(a.state.schedules.size());
        for (const auto& s : a.state.schedules) made.push_back(snapshot(self, s));
    }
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
            auto& a = activation::get(s.activation);
            std::optional<std::int64_t> due;
            {
                auto lock = a.held();
                if (Scheduled* e = find(a.state.schedules, s.id)) due = e->schedule.due;
            }
            return due ? moment(*due) : nb::none();
        },
        "When it goes off next, or `None` once it is over or another of its name took its place.");
    cls.def(
        "cancel",
        [](const Schedule& s) {
            auto& a = activation::get(s.activation);
            nb::object timer;
            {
                auto lock = a.held();
                if (a.state.life.finished())
                    throw nb::builtin_exception(
                        nb::exception_type::runtime_error,
                        fmt::format("the activation of {}/{} is over, and its schedules with it", a.actor, a.key)
                            .c_str());
                auto it = std::ranges::find_if(a.state.schedules, [&](const Scheduled& e) { return e.id == s.id; });
                if (it == a.state.schedules.end()) {
                    lock.unlock();
                    nb::object done = a.node->future();
                    done.attr("set_result")(nb::none());
                    return awaited::wrap(done);
                }
                timer = std::move(it->timer);
                a.state.schedules.erase(it);
            }
            cancel_handle(timer);
            nb::object written = rescheduled(s.activation);
            unscheduled(s.activation);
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


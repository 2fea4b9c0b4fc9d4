#include "node/storage.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "errors.hpp"
#include "node/callback.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"
#include "tavox/core/overload.hpp"

namespace tavox::py::node::storage {

namespace {

nb::bytes bytes_of(core::bytes::ByteView b) { return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

nb::object version_of(const core::store::Stamp& stamp) {
    auto v = core::store::version(stamp);
    return bytes_of(core::bytes::ByteView(v.data(), v.size()));
}

// str() of a value, or its type's name when that raises.
std::string shown(nb::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return fmt::format("a {} object", Py_TYPE(value.ptr())->tp_name);
    }
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &n);
    std::string out = text ? std::string(text, std::size_t(n)) : std::string();
    if (!text) PyErr_Clear();
    Py_DECREF(s);
    return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of a URL's authority: its path, query or fragment, a blank or a quote.
std::size_t authority_end(const std::string& text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && !std::strchr("/?#\"' \t\r\n<>", text[i])) ++i;
    return i;
}

void mask_urls(std::string& text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        std::size_t start = at + 3, end = authority_end(text, start);
        std::size_t sign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (sign == std::string::npos || sign < start || sign >= end) continue;
        std::size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon >= sign || colon + 1 == sign) continue;
        text.replace(colon + 1, sign - colon - 1, "***");
    }
}

void mask_pairs(std::string& text) {
    static const char* const names[] = {"password", "passwd", "pwd"};
    std::string lower(text.size(), '\0');
    std::transform(text.begin(), text.end(), lower.begin(), [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    for (const char* name : names) {
        std::string needle = std::string(name) + "=";
        for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
            if (at > 0 && word_char(lower[at - 1])) continue;
            std::size_t start = at + needle.size(), end = start;
            if (end < text.size() && (text[end] == '\'' || text[end] == '"')) {
                char quote = text[end];
                end = text.find(quote, end + 1);
                end = end == std::string::npos ? text.size() : end + 1;
            } else {
                while (end < text.size() && !std::strchr(" \t\r\n;&,)]}'\"", text[end])) ++end;
            }
            if (end == start) continue;
            text.replace(start, end - start, "***");
            lower.replace(start, end - start, "***");
        }
    }
}

}  // namespace

core::durability::Instant instant(double seconds) {
    return core::durability::Instant(
        std::chrono::duration_cast<core::durability::Instant::duration>(std::chrono::duration<double>(seconds)));
}

std::string masked(std::string text) {
    mask_urls(text);
    mask_pairs(text);
    return text;
}

std::string described(nb::handle exception, double limit) {
    if (PyObject_IsInstance(exception.ptr(), PyExc_TimeoutError) == 1)
        return core::store::unanswered(limit);
    PyErr_Clear();
    std::string name = "an exception";
    if (PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__name__")) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, &size) : nullptr;
        if (text) name.assign(text, std::size_t(size));
        Py_DECREF(n);
    }
    PyErr_Clear();
    std::string text;
    if (PyObject* s = PyObject_Str(exception.ptr())) {
        Py_ssize_t size = 0;
        if (const char* t = PyUnicode_AsUTF8AndSize(s, &size)) text.assign(t, std::size_t(size));
        Py_DECREF(s);
    }
    PyErr_Clear();
    // A store's error may name its connection, password and all: the text
    // reaches observers and logs, so the password is left out.
    return masked(fmt::format("{}: {}", name, text));
}

Answer record(nb::handle value) {
    if (value.is_none()) return std::optional<Stored>();
    PyObject* v = value.ptr();
    bool pair = PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 2 && PyBytes_Check(PyTuple_GET_ITEM(v, 0)) &&
                (PyTuple_GET_ITEM(v, 1) == Py_None || PyBytes_Check(PyTuple_GET_ITEM(v, 1)));
    if (!pair)
        return std::unexpected(fmt::format(
            "load answered {}, which is neither None nor a (version: bytes, state: bytes | None) pair", shown(value)));
    auto view = [](PyObject* b) {
        return core::bytes::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)), std::size_t(PyBytes_GET_SIZE(b)));
    };
    PyObject* state = PyTuple_GET_ITEM(v, 1);
    auto stored = Stored::read(view(PyTuple_GET_ITEM(v, 0)),
                               state == Py_None ? std::nullopt : std::optional<core::bytes::ByteView>(view(state)));
    if (!stored)
        return std::unexpected(
            fmt::format("load answered a record this version of tavox cannot read: {}", stored.error().text()));
    return std::optional<Stored>(std::move(*stored));
}

nb::object perform(nb::handle store, const std::string& actor, const std::string& key, double limit,
                   const Storage& operation, Completion done) {
    bool load = std::holds_alternative<Storage::Load>(operation);
    nb::object call;
    std::optional<nb::python_error> failed;
    try {
        std::visit(
            [&](const auto& op) {
                using T = std::decay_t<decltype(op)>;
                if constexpr (std::is_same_v<T, Storage::Load>) {
                    call = store.attr("load")(actor, key);
                } else if constexpr (std::is_same_v<T, Storage::Save>) {
                    auto state = op.stored.state();
                    call = store.attr("save")(actor, key, version_of(op.stored.stamp),
                                              state ? nb::object(bytes_of(*state)) : nb::none());
                } else {
                    call = store.attr("drop")(actor, key, version_of(op.stamp));
                }
            },
            static_cast<const Storage::variant&>(operation));
    } catch (nb::python_error& e) {
        failed.emplace(std::move(e));
    }
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::object future;
    if (!failed) {
        try {
            future = asyncio.attr("ensure_future")(asyncio.attr("wait_for")(call, limit));
        } catch (nb::python_error& e) {
            failed.emplace(std::move(e));
        }
    }
    if (failed) {
        done(std::unexpected(described(failed->value(), limit)));
        return nb::none();
    }
    callback::when_done(future, [done = std::move(done), limit, load](nb::handle finished) mutable {
        Answer outcome;
        try {
            nb::object value = finished.attr("result")();
            outcome = load ? record(value) : Answer(std::optional<Stored>());
        } catch (nb::python_error& e) {
            outcome = std::unexpected(described(e.value(), limit));
        }
        done(std::move(outcome));
    });
    return future;
}

}  // namespace tavox::py::node::storage

// ---- The durable store of a node without a cluster ----------------------------

namespace tavox::py::node {

namespace {

using storage::Answer;

nb::object unavailable(const std::string& text) {
    nb::object e = nb::steal(PyObject_CallOneArg(errors::unavailable(), nb::str(text.c_str(), text.size()).ptr()));
    if (!e) throw nb::python_error();
    return e;
}

// The seconds a store call of the type's keys may take.
double limit(Node& node, const std::string& actor) {
    auto durable = node.durable(actor);
    return durable ? durable->limit : node.settings.write_timeout.in_seconds();
}

}  // namespace

void Node::stow(const std::string& actor, const std::string& key, double limit, const core::store::Storage& operation,
                storage::Completion done) {
    if (!store_object) {
        done(std::unexpected(std::string(storage::no_store)));
        return;
    }
    // The calls in flight are kept until they end, so that a graceful exit can
    // wait for them.
    auto self = shared_from_this();
    auto slot = std::make_shared<std::uintptr_t>(0);
    nb::object future = storage::perform(store_object, actor, key, limit, operation,
                                         [self, slot, done = std::move(done)](Answer outcome) mutable {
                                             if (*slot) {
                                                 std::lock_guard lock(self->storing.mutex);
                                                 self->storing.value.erase(*slot);
                                             }
                                             done(std::move(outcome));
                                         });
    if (future.is_none()) return;
    *slot = std::uintptr_t(future.ptr());
    std::lock_guard lock(storing.mutex);
    storing.value.insert_or_assign(*slot, std::move(future));
}

void Node::take_stored(const std::string& actor, const std::string& key, double limit, std::optional<Pages> initial,
                       nb::object future) {
    auto self = shared_from_this();
    stow(actor, key, limit, core::store::Storage::Load{},
         [self, actor, key, initial = std::move(initial), future](Answer outcome) mutable {
             if (callback::done(future)) return;
             if (!outcome) {
                 std::string text = fmt::format("{}/{}: the store could not be read: {}", actor, key, outcome.error());
                 self->reported(actor, key, false, text);
                 future.attr("set_exception")(unavailable(text));
                 return;
             }
             std::optional<core::store::Held> held;
             {
                 std::lock_guard lock(self->local_store.mutex);
                 held = self->local_store.value.restore(actor, key, std::move(*outcome), std::move(initial));
             }
             future.attr("set_result")(cluster::make_taken(std::move(held)));
         });
}

void Node::keep(const std::string& actor, const std::string& key, double limit, core::store::Stored save,
                nb::object future) {
    auto self = shared_from_this();
    stow(actor, key, limit, core::store::Storage::Save{std::move(save)}, [self, actor, key, future](Answer outcome) {
        // A write counts as confirmed once the store kept it, and as failed
        // when the store refused it, whether or not its caller still waits.
        (outcome ? self->written : self->refused).fetch_add(1);
        if (callback::done(future)) return;
        if (outcome) {
            future.attr("set_result")(nb::none());
            return;
        }
        std::string text = fmt::format("{}/{}: the store did not keep the write: {}", actor, key, outcome.error());
        self->reported(actor, key, true, text);
        future.attr("set_exception")(unavailable(text));
    });
}

std::optional<storage::Durable> Node::durable(const std::string& actor) {
    auto def = resolve(actor);
    if (!def || !def->options.durable) return std::nullopt;
    storage::Durable out;
    if (auto* p = std::get_if<Duration>(&*def->options.durable)) out.setting = p->chrono();
    else out.setting = core::durability::EveryWrite{};
    out.limit = def->options.write_timeout.value_or(settings.write_timeout).in_seconds();
    return out;
}

void Node::durably(core::durability::Effects effects, nb::handle waiter, std::optional<double> seconds) {
    namespace effect = core::durability::effects;
    for (auto& e : effects) {
        std::visit(core::overload::Overload{
                       [&](effect::Save& s) {
                           if (!s.waited) return flush(std::move(s), seconds);
                           keep(s.key.actor, s.key.key, seconds ? *seconds : limit(*this, s.key.actor),
                                std::move(s.record), nb::borrow(waiter));
                       },
                       [&](effect::Forget& f) { unstore(std::move(f)); },
                       [&](effect::Arm& a) { armed(a.at); },
                   },
                   e);
    }
}

// The policy's timer: a loop callback at `at` hands it what came due.
void Node::armed(core::durability::Instant at) {
    auto self = shared_from_this();
    double delay = std::chrono::duration<double>(at - storage::instant(now())).count();
    call_later(std::max(delay, 0.0), callback::bare([self, at] {
                   core::durability::Effects due;
                   {
                       // The loop may run a callback a hair before its instant.
                       std::lock_guard lock(self->durability.mutex);
                       due = self->durability.value.fired(std::max(storage::instant(self->now()), at));
                   }
                   self->durably(std::move(due));
               }));
}

void Node::flush(core::durability::effects::Save save, std::optional<double> seconds) {
    {
        // The local store holds the key's latest state, which is what is
        // saved: a key revived since the write was planned is saved as it is
        // now, past its deletion. A key forgotten since has nothing left.
        std::lock_guard lock(local_store.mutex);
        auto now = local_store.value.stored(save.key.actor, save.key.key);
        if (!now) return;
        save.record = std::move(*now);
    }
    auto self = shared_from_this();
    core::store::Storage operation = core::store::Storage::Save{save.record};
    const core::node::Entity key = save.key;  // the callback takes `save`
    auto done = [self, save = std::move(save)](Answer outcome) mutable {
        if (outcome) return;
        self->reported(save.key.actor, save.key.key, true,
                       fmt::format("{}/{}: the store did not keep a write: {}", save.key.actor, save.key.key,
                                   outcome.error()));
        core::durability::Effects again;
        {
            std::lock_guard lock(self->durability.mutex);
            again = self->durability.value.refused(std::move(save), true, storage::instant(self->now()));
        }
        self->durably(std::move(again));
    };
    stow(key.actor, key.key, seconds ? *seconds : limit(*this, key.actor), operation, std::move(done));
}

void Node::unstore(core::durability::effects::Forget forget) {
    if (!store_object) return;
    auto self = shared_from_this();
    core::store::Storage operation = core::store::Storage::Forget{forget.stamp};
    const core::node::Entity entity = forget.key;  // the callback takes `forget`
    auto done = [self, forget = std::move(forget)](Answer outcome) mutable {
        const auto& [actor, key] = forget.key;
        if (outcome) {
            std::lock_guard lock(self->local_store.mutex);
            self->local_store.value.purge(actor, key, forget.stamp);
            return;
        }
        self->reported(actor, key, true,
                       fmt::format("{}/{}: the store did not forget the deletion: {}", actor, key, outcome.error()));
        core::durability::Effects again;
        {
            std::lock_guard lock(self->durability.mutex);
            again = self->durability.value.unforgotten(std::move(forget), storage::instant(self->now()));
        }
        self->durably(std::move(again));
    };
    stow(entity.actor, entity.key, limit(*this, entity.actor), operation, std::move(done));
}

void Node::reported(const std::string& actor, const std::string& key, bool write, std::string text) {
    if (!wants(Event::WriteFailed)) return;
    using namespace ::tavox::node;
    observe(events::Event(events::WriteFailed{
        replication::service::Failure{replication::service::Failure::Kind::unavailable, std::move(text)}, actor, key,
        write ? events::Operation::write : events::Operation::activate}));
}

void Node::saved(std::move_only_function<void()> then) {
    if (!store_object) {
        then();
        return;
    }
    // What waits for its durable period is saved now: after the exit nothing
    // may be left to a timer of a loop that is about to close.
    core::durability::Effects now;
    {
        std::lock_guard lock(durability.mutex);
        now = durability.value.leaving();
    }
    durably(std::move(now));
    nb::list pending;
    {
        std::lock_guard lock(storing.mutex);
        for (const auto& [_, future] : storing.value) pending.append(future);
    }
    if (pending.size() == 0) {
        then();
        return;
    }
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::dict kwargs;
    kwargs["timeout"] = settings.leave_timeout.in_seconds();
    nb::object waited = asyncio.attr("ensure_future")(asyncio.attr("wait")(pending, **kwargs));
    callback::when_done(waited, [then = std::move(then)](nb::handle) mutable { then(); });
}

}  // namespace tavox::py::node

/*
 * Turns a Python body and its keyword options into an actor type, and reads such types back.
 * decorate parses the keywords, read_options converts them, define checks how they combine and
 * compiles the state and message schemas from the annotation of the body's parameter, and object
 * wraps the shared Definition in Actor or DefaultedActor. A wrapped Definition is const, so
 * configured works on a copy. add must run before a type is made, since it fills the class objects
 * that instances are allocated from, and annotated_with must supply the context class before
 * define can accept a body.
 */
#include "actor.hpp"

#include <Python.h>
#include <datetime.h>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <tavox/core/quote.hpp>

#include "errors.hpp"
#include "generic.hpp"
#include "refs.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"

namespace tavox::py::actor {

namespace {

// Filled by add and read only when a type is made or subscripted, which is why add may bind
// lambdas that use them before it assigns them.
nb::object actor_class, defaulted_class, decorator_class;
// No reference is counted here, so the class must outlive the define calls that compare against
// it.
nb::handle context_object;  // kept by the node, which made it

std::string text_of(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

// The datetime header gives each source file its own static PyDateTimeAPI, null until
// PyDateTime_IMPORT runs in that file. PyDelta_Check and PyDelta_FromDSU read through it, so their
// uses here come after this call. A failed import leaves the pointer null and a Python error set,
// which is then thrown.
void check_datetime() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

// Keeps the parsed options between `@actor(...)` and the call with the body. initial is a null
// object unless defaulted is true, so defaulted has to be looked at first.
struct Decorator {
    Options options;
    bool defaulted = false;
    nb::object initial;
};

// Checks and converts each option by itself. Rules that tie options together, such as pinned with
// replicas, are left to define, which knows the type's name and can put it in the message. A None
// leaves the matching optional unset.
Options read_options(bool pinned, std::optional<std::uint64_t> replicas, std::string_view write,
                     std::optional<std::uint64_t> mailbox, std::string_view on_full, nb::handle idle_after,
                     nb::handle ask_timeout, nb::handle write_timeout, nb::handle backoff, nb::handle durable) {
    Options o;
    o.pinned = pinned;
    o.write = written(write);
    if (on_full == "refuse") {
        o.wait = false;
    } else if (on_full == "wait") {
        o.wait = true;
    } else {
        throw nb::value_error(
            fmt::format("on_full is {}, not one of 'refuse', 'wait'", core::quote::quote(on_full)).c_str());
    }
    if (!idle_after.is_none()) o.idle_after = period("idle_after", idle_after);
    if (!ask_timeout.is_none()) o.ask_timeout = period("ask_timeout", ask_timeout);
    if (!write_timeout.is_none()) o.write_timeout = period("write_timeout", write_timeout);
    if (!backoff.is_none()) o.backoff = backed_off(backoff);
    if (!durable.is_none()) {
        if (PyUnicode_Check(durable.ptr())) {
            auto text = nb::cast<std::string>(durable);
            if (text != "write")
                throw nb::value_error(
                    fmt::format("durable is {}, not 'write', a timedelta or None", core::quote::quote(text)).c_str());
            o.durable = Through{};
        } else {
            // The type is tested here although period tests it again, so that the message can
            // offer 'write' as well as a timedelta. PyDelta_Check needs the datetime API loaded
            // first.
            check_datetime();
            if (!PyDelta_Check(durable.ptr()))
                throw nb::type_error(
                    fmt::format("durable is {}, not 'write', a timedelta or None", text_of(durable)).c_str());
            o.durable = period("durable", durable);
        }
    }
    // The default follows pinned: pinned=True alone gives 1, and neither option gives 3. The test
    // is on presence, not on value, so an explicit 0, or a 3 beside pinned=True, is kept as given
    // and reaches the checks in define.
    o.replicas = replicas ? *replicas : (pinned ? 1 : 3);
    o.mailbox = mailbox;
    return o;
}

std::string attribute_text(nb::handle body, const char* name) {
    nb::object value = body.attr(name);
    if (!PyUnicode_Check(value.ptr()))
        throw nb::type_error(fmt::format("{} of the body is not a str", name).c_str());
    return nb::cast<std::string>(value);
}

// Builds a complete Definition or throws; nothing is shared before it returns. The name comes
// first because the messages below quote it: a body `Cart` in module `shop` becomes "shop:Cart".
// The cheap option checks run before the annotation is resolved and the schemas are compiled.
Shared define(nb::handle body, const Options& options, bool defaulted, nb::handle initial) {
    auto def = std::make_shared<Definition>();
    def->name = fmt::format("{}:{}", attribute_text(body, "__module__"), attribute_text(body, "__qualname__"));
    const auto& name = def->name;
    if (options.replicas == 0)
        throw nb::value_error(fmt::format("{}: replicas is 0, so the state would live nowhere", name).c_str());
    if (options.pinned && options.replicas != 1)
        throw nb::value_error(fmt::format("{}: replicas is {}, and a pinned type keeps its one copy on the node its "
                                          "key names",
                                          name, options.replicas)
                                  .c_str());
    if (options.mailbox && *options.mailbox == 0)
        throw nb::value_error(fmt::format("{}: mailbox is 0, so every message would be refused", name).c_str());
    if (!options.mailbox && options.wait)
        throw nb::value_error(
            fmt::format("{}: on_full is 'wait', and a mailbox without a bound is never full; set mailbox", name)
                .c_str());

    // Looked up under the module:qualname of the body. A copy made by configured carries this
    // pointer along, so its new name is not looked up.
    def->native = collections::chosen(name);

    auto in = schema::introspect::Introspect::new_(refs::ref_class());
    std::vector<nb::object> annotations;
    try {
        annotations = in.parameters(body);
    } catch (nb::python_error& e) {
        // An annotation that uses an undefined name raises NameError; that one becomes a schema
        // error with the type's name in front, and other Python errors pass through unchanged. The
        // caught exception has already been fetched from the interpreter, so a new one can be set.
        if (!e.matches(PyExc_NameError)) throw;
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        PyErr_SetString(errors::schema_error(), fmt::format("{}: {}", name, text).c_str());
        throw nb::python_error();
    }
    auto refused = [&] {
        return nb::type_error(fmt::format("the parameter of {} must be annotated as Context[S, M]", name).c_str());
    };
    // Context[int, str] passes the three tests: one parameter, an origin that is the very class
    // given to annotated_with, and two arguments. The comparison is by identity, so a subclass of
    // that class does not match. The first argument then describes the state and the second the
    // message.
    if (annotations.size() != 1) throw refused();
    if (!in.origin(annotations[0]).is(context_object)) throw refused();
    auto args = in.args(annotations[0]);
    if (args.size() != 2) throw refused();
    // Only failures of kind Schema get the label in front, so the reader learns which of the two
    // arguments was refused. errors::raise has to throw, because the return below reads a schema
    // that a failed compile does not hold.
    auto compile = [&](nb::handle a, const char* label) {
        auto schema = schema::Schema::compiled(in, a, false);
        if (!schema) {
            auto failure = std::move(schema.error());
            if (failure.kind == schema::failure::Failure::Kind::Schema)
                failure.message = fmt::format("{}: {}", label, failure.message);
            errors::raise(std::move(failure));
        }
        return std::move(*schema);
    };
    def->state = compile(args[0], "state");
    def->message = compile(args[1], "message");
    def->body = nb::borrow(body);
    def->options = options;
    def->defaulted = defaulted;
    // Without an initial the handle is null and there is nothing to borrow. With initial=None the
    // handle is Python's None, and defaulted is what tells the two cases apart.
    if (defaulted) def->initial = nb::borrow(initial);
    return def;
}

// The order matters: inst_alloc gives an instance with raw storage, the placement new builds T in
// it, and inst_mark_ready tells nanobind that the object is live and must be destroyed with its
// Python wrapper.
template <class T>
nb::object make(const nb::object& cls, Shared def) {
    nb::object self = nb::inst_alloc(cls);
    new (nb::inst_ptr<T>(self)) T{std::move(def)};
    nb::inst_mark_ready(self);
    return self;
}

// The same type under another name, with a collection's replicas and write level.
template <class T>
nb::object configured(const T& a, std::string name, nb::handle count_of, std::string_view write) {
    std::uint64_t replicas = count("replicas", count_of);
    // A copy, because the original is shared with its own type object. Body, schemas, initial
    // state, native pointer and the remaining options carry over.
    auto def = std::make_shared<Definition>(*a.definition);
    def->name = std::move(name);
    def->configured = true;
    def->options.write = written(write);
    // The count is new, so the rule define applied to the old one is tested again: a pinned type
    // is refused with 3 and accepted with 1.
    if (def->options.pinned && replicas > 1)
        throw nb::value_error(fmt::format("{}: replicas is {}, and a pinned type keeps its one copy on the "
                                          "node its key names",
                                          def->name, replicas)
                                  .c_str());
    def->options.replicas = replicas;
    // defaulted was copied too, so the result has the same class as the type it came from.
    return object(std::move(def));
}

// The attributes both classes share.
template <class T>
void attributes(nb::class_<T>& cls) {
    cls.def_prop_ro("name", [](const T& a) { return a.definition->name; });
    cls.def_prop_ro("body", [](const T& a) { return a.definition->body; });
    cls.def_prop_ro("pinned", [](const T& a) { return a.definition->options.pinned; });
    cls.def_prop_ro("replicas", [](const T& a) { return a.definition->options.replicas; });
    cls.def_prop_ro("write", [](const T& a) { return std::string(write_name(a.definition->options.write)); });
    cls.def_prop_ro("mailbox", [](const T& a) -> nb::object {
        if (!a.definition->options.mailbox) return nb::none();
        return nb::int_(*a.definition->options.mailbox);
    });
    cls.def_prop_ro("on_full",
                    [](const T& a) { return std::string(a.definition->options.wait ? "wait" : "refuse"); });
    // The getters below capture this by copy, since they outlive the call to attributes.
    auto duration = [](const std::optional<Duration>& d) -> nb::object {
        if (!d) return nb::none();
        return timedelta(*d);
    };
    cls.def_prop_ro("idle_after", [duration](const T& a) { return duration(a.definition->options.idle_after); });
    cls.def_prop_ro("ask_timeout", [duration](const T& a) { return duration(a.definition->options.ask_timeout); });
    cls.def_prop_ro("write_timeout",
                    [duration](const T& a) { return duration(a.definition->options.write_timeout); });
    cls.def_prop_ro("backoff", [](const T& a) -> nb::object {
        const auto& b = a.definition->options.backoff;
        if (!b) return nb::none();
        // tavox is imported when the attribute is read, not while this module is being set up.
        // Each read builds a new Backoff, so the object handed out is not tied to the definition.
        return nb::module_::import_("tavox").attr("Backoff")(timedelta(b->first), timedelta(b->limit),
                                                             b->factor);
    });
    cls.def_prop_ro("durable", [](const T& a) -> nb::object {
        const auto& d = a.definition->options.durable;
        if (!d) return nb::none();
        if (std::holds_alternative<Through>(*d)) return nb::str("write");
        return timedelta(std::get<Duration>(*d));
    });
    cls.def(
        "configured", &configured<T>,
        nb::arg("name"), nb::arg("replicas"), nb::arg("write"),
        "The same type under another name, with the replicas and write level of a configured collection.");
}

}  // namespace

Duration period(const char* name, nb::handle value) {
    check_datetime();
    if (!PyDelta_Check(value.ptr()))
        throw nb::type_error(fmt::format("{} is {}, which is not a timedelta", name, text_of(value)).c_str());
    long days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    long seconds = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    long micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    // A timedelta keeps its seconds and microseconds non-negative and puts the sign in the days:
    // minus one second is stored as days=-1, seconds=86399. Testing the days alone therefore finds
    // every negative value.
    if (days < 0)
        throw nb::value_error(fmt::format("{} is {}, which is negative", name, text_of(value)).c_str());
    // One day, 2 seconds and 5 microseconds become 86402 seconds and 5000 nanoseconds. The days
    // are widened before the multiplication, which could overflow where long has 32 bits.
    return Duration{std::uint64_t(days) * 86400u + std::uint64_t(seconds), std::uint32_t(micros) * 1000u};
}

std::uint64_t count(const char* name, nb::handle value, std::uint64_t most) {
    // bool is a subclass of int in Python, so True would pass the first test and count as 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw nb::type_error(
            fmt::format("{} is {}, which is not an int", name, nb::cast<std::string>(nb::repr(value))).c_str());
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // The conversion returns the largest 64-bit value both for that number and as its error mark,
    // so only a pending error tells them apart: 2**64 - 1 is accepted if `most` allows it, while
    // -1 and 2**64 are refused.
    if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > most) {
        // repr runs Python code and must not be called with an error pending, so the old one goes
        // first.
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, fmt::format("{} is {}, which is not an unsigned integer of at most {}",
                                                         name, nb::cast<std::string>(nb::repr(value)), most)
                                                 .c_str());
        throw nb::python_error();
    }
    return v;
}

// Reads the three settings by attribute name, so an object of another class with the same
// attributes is accepted too. For the factor, -1.0 is both a possible number and the error mark,
// hence the check for a pending error.
Backoff backed_off(nb::handle settings) {
    Backoff b;
    b.first = period("backoff.first", settings.attr("first"));
    b.limit = period("backoff.limit", settings.attr("limit"));
    double factor = PyFloat_AsDouble(settings.attr("factor").ptr());
    if (factor == -1.0 && PyErr_Occurred()) throw nb::python_error();
    b.factor = factor;
    return b;
}

Write written(std::string_view text) {
    if (text == "one") return Write::One;
    if (text == "majority") return Write::Majority;
    if (text == "all") return Write::All;
    throw nb::value_error(
        fmt::format("write is {}, not one of 'one', 'majority', 'all'", core::quote::quote(text)).c_str());
}

// Gives back the words that written accepts, so the `write` read from a type can be passed on to
// configured.
std::string_view write_name(Write w) {
    switch (w) {
        case Write::One: return "one";
        case Write::Majority: return "majority";
        case Write::All: return "all";
    }
    return "majority";
}

// Reverses period down to the microsecond; finer parts are cut off. 90061 seconds and 1500
// nanoseconds become 1 day, 3661 seconds and 1 microsecond.
nb::object timedelta(Duration d) {
    check_datetime();
    PyObject* o = PyDelta_FromDSU(int(d.seconds / 86400), int(d.seconds % 86400), int(d.nanos / 1000));
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The pointer leads into the Python object and is valid only while that object lives. To keep the
// definition longer, copy the Shared, as `of` does.
const Shared* find(nb::handle o) {
    if (nb::isinstance<Actor>(o)) return &nb::inst_ptr<Actor>(o)->definition;
    if (nb::isinstance<DefaultedActor>(o)) return &nb::inst_ptr<DefaultedActor>(o)->definition;
    return nullptr;
}

Shared of(nb::handle o) {
    if (auto* d = find(o)) return *d;
    throw nb::type_error(fmt::format("{} is not an actor type; decorate its body with @actor",
                                     nb::cast<std::string>(nb::handle(Py_TYPE(o.ptr())).attr("__name__")))
                             .c_str());
}

nb::object object(Shared def) {
    if (def->defaulted) return make<DefaultedActor>(defaulted_class, std::move(def));
    return make<Actor>(actor_class, std::move(def));
}

void add(nb::module_& m) {
    auto decorator = nb::class_<Decorator>(m, "Decorator", "`@actor(...)` before it meets the body it decorates.");
    decorator.def("__call__", [](const Decorator& d, nb::handle body) {
        return object(define(body, d.options, d.defaulted, d.initial));
    });
    decorator_class = nb::borrow(decorator);
    // Only the module attribute goes away; decorator_class keeps the class alive, and decorate
    // still allocates from it.
    nb::delattr(m, "Decorator");

    auto actor = nb::class_<Actor>(m, "Actor", "An actor type whose keys are created only by `start`.");
    attributes(actor);
    actor.def("__repr__", [](const Actor& a) { return fmt::format("Actor({})", a.definition->name); });
    // Bound as a static method, so only the item arrives and the lambda has to name the class
    // itself.
    actor.def_static("__class_getitem__",
                     [](nb::handle item) { return generic::aliased(actor_class, generic::subscript(item)); }, nb::arg("item").none());
    actor_class = nb::borrow(actor);
    signature::method(actor, "configured", "configured($self, name, replicas, write)");
    signature::class_method(actor, "__class_getitem__", "__class_getitem__($cls, item)");

    auto defaulted = nb::class_<DefaultedActor>(m, "DefaultedActor",
                                                "An actor type whose keys are created on demand with `initial`.");
    attributes(defaulted);
    defaulted.def_prop_ro("initial", [](const DefaultedActor& a) { return a.definition->initial; });
    defaulted.def("__repr__",
                  [](const DefaultedActor& a) { return fmt::format("DefaultedActor({})", a.definition->name); });
    defaulted.def_static("__class_getitem__",
                         [](nb::handle item) { return generic::aliased(defaulted_class, generic::subscript(item)); }, nb::arg("item").none());
    defaulted_class = nb::borrow(defaulted);
    signature::method(defaulted, "configured", "configured($self, name, replicas, write)");
    signature::class_method(defaulted, "__class_getitem__", "__class_getitem__($cls, item)");
}

namespace {

// The decorator `actor`, bare or with keywords: the type of `body`, or a
// decorator that makes it.
nb::object decorate(nb::handle body, nb::kwargs kwargs) {
    // Keyword parsing by hand: `initial` given as None differs from `initial` not given.
    bool pinned = false;
    std::optional<std::uint64_t> replicas, mailbox;
    std::string write = "majority", on_full = "refuse";
    // initial starts as a null object while the others start as None, because None is a valid
    // initial state but means "not given" for the rest.
    nb::object idle_after = nb::none(), ask_timeout = nb::none(), write_timeout = nb::none(),
               backoff = nb::none(), durable = nb::none(), initial;
    bool defaulted = false;
    for (auto [k, v] : kwargs) {
        std::string key = nb::cast<std::string>(k);
        if (key == "initial") {
            defaulted = true;
            initial = nb::borrow(v);
        } else if (key == "pinned") {
            // Strict on purpose of type: 1 or a non-empty str is not taken as true.
            if (!PyBool_Check(v.ptr())) throw nb::type_error("pinned must be a bool");
            pinned = v.ptr() == Py_True;
        } else if (key == "replicas" || key == "mailbox") {
            // None is skipped, which leaves the optional empty and the default to read_options.
            if (!v.is_none()) (key == "replicas" ? replicas : mailbox) = count(key.c_str(), v);
        } else if (key == "write" || key == "on_full") {
            if (!PyUnicode_Check(v.ptr())) throw nb::type_error(fmt::format("{} must be a str", key).c_str());
            (key == "write" ? write : on_full) = nb::cast<std::string>(v);
        } else if (key == "idle_after") {
            idle_after = nb::borrow(v);
        } else if (key == "ask_timeout") {
            ask_timeout = nb::borrow(v);
        } else if (key == "write_timeout") {
            write_timeout = nb::borrow(v);
        } else if (key == "backoff") {
            backoff = nb::borrow(v);
        } else if (key == "durable") {
            durable = nb::borrow(v);
        } else {
            throw nb::type_error(fmt::format("actor() got an unexpected keyword argument '{}'", key).c_str());
        }
    }
    Options options = read_options(pinned, replicas, write, mailbox, on_full, idle_after, ask_timeout,
                                   write_timeout, backoff, durable);
    // `@actor` passes the body and gets its type at once; `@actor(...)` gets a Decorator whose
    // call runs the same define. A malformed option fails right here in both forms, but a rule
    // checked by define, such as replicas=0, fails only once the body is there.
    if (!body.is_none()) return object(define(body, options, defaulted, initial));
    nb::object self = nb::inst_alloc(decorator_class);
    new (nb::inst_ptr<Decorator>(self)) Decorator{options, defaulted, initial};
    nb::inst_mark_ready(self);
    return self;
}

}  // namespace

void annotated_with(nb::handle context) { context_object = context; }

// The decorator function; added after the classes, in the module's order.
void add_function(nb::module_& m) {
    m.def(
        "actor", &decorate,
        nb::arg("body").none() = nb::none(), nb::arg("kwargs"),
        "Define an actor type from its body.\n\nThe type is named by the body's module and qualified name, "
        "`module:qualname`: nodes tell each other\ntypes by this name, and a node that never used a type imports "
        "the module to find it.");
    // decorate takes its keywords as one dict, so this text is where callers see them; keep it in
    // step with the keys and defaults that decorate and read_options use.
    signature::function(m, "actor",
                        "actor(body=None, /, *, initial=..., pinned=False, replicas=None, write=\"majority\", "
                        "mailbox=None, on_full=\"refuse\", idle_after=None, ask_timeout=None, write_timeout=None, "
                        "backoff=None, durable=None)");
}

}  // namespace tavox::py::actor

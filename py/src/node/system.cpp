// ActorSystem: a node. Its constructor checks the keywords; the schema test
// hooks write and read values the way a collection stores them.
#include <Python.h>

#include <memory>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "generic.hpp"
#include "node/mod.hpp"
#include "node/system.hpp"
#include "runtime.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node {

namespace {

struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

Duration seconds(double s) { return {std::uint64_t(s), std::uint32_t((s - double(std::uint64_t(s))) * 1e9 + 0.5)}; }

// A timedelta keyword; None keeps the default.
Duration period(const char* name, nb::handle value, Duration fallback) {
    if (value.is_none()) return fallback;
    auto timedelta = nb::module_::import_("datetime").attr("timedelta");
    if (!nb::isinstance(value, timedelta))
        throw nb::type_error(fmt::format("{} is {}, which is not a timedelta", name,
                                         nb::cast<std::string>(nb::repr(value)))
                                 .c_str());
    std::int64_t days = nb::cast<std::int64_t>(value.attr("days"));
    std::int64_t secs = nb::cast<std::int64_t>(value.attr("seconds"));
    std::int64_t micros = nb::cast<std::int64_t>(value.attr("microseconds"));
    if (days < 0)
        throw nb::value_error(
            fmt::format("{} is {}, which is negative", name, nb::cast<std::string>(nb::str(value))).c_str());
    return {std::uint64_t(days * 86400 + secs), std::uint32_t(micros * 1000)};
}

struct Backoff {
    Duration first{0, 100'000'000}, limit{10, 0};
    double factor = 2.0;
};

struct Settings {
    Duration idle_after, ask_timeout, write_timeout, leave_timeout;
    Backoff backoff;
};

}  // namespace

struct ActorSystem {
    std::shared_ptr<Node> node;
    nb::object cluster;
    Settings settings;
};

namespace {

PyTypeObject* system_type = nullptr;

nb::object construct(nb::handle cls, nb::args, nb::handle cluster, nb::handle idle_after, nb::handle backoff,
               nb::handle ask_timeout, nb::handle write_timeout, nb::handle leave_timeout, nb::handle observer,
               nb::handle store, nb::handle runtime) {
    if (!runtime.is_none() && !runtime::is_runtime(runtime))
        throw nb::type_error(fmt::format("runtime is {}, which is not a Runtime",
                                         nb::cast<std::string>(nb::repr(runtime)))
                                 .c_str());
    Settings settings;
    settings.idle_after = period("idle_after", idle_after, seconds(60));
    settings.ask_timeout = period("ask_timeout", ask_timeout, seconds(10));
    settings.write_timeout = period("write_timeout", write_timeout, seconds(5));
    settings.leave_timeout = period("leave_timeout", leave_timeout, seconds(30));
    if (!backoff.is_none()) {
        settings.backoff.first = period("backoff.first", backoff.attr("first"), settings.backoff.first);
        settings.backoff.limit = period("backoff.limit", backoff.attr("limit"), settings.backoff.limit);
        settings.backoff.factor = nb::cast<double>(backoff.attr("factor"));
    }
    auto node = std::make_shared<Node>();
    if (!runtime.is_none()) node->threads = runtime::threads_of(runtime);
    nb::bytes incarnation = nb::module_::import_("uuid").attr("uuid4")().attr("bytes");
    if (incarnation.size() != 16) throw nb::value_error("a uuid is sixteen bytes");
    std::memcpy(node->id.incarnation.data(), incarnation.c_str(), 16);
    if (!observer.is_none() && !PyCallable_Check(observer.ptr()))
        throw nb::type_error(
            fmt::format("observer is {}, which cannot be called", nb::cast<std::string>(nb::repr(observer))).c_str());
    if (!store.is_none()) {
        for (const char* method : {"load", "save", "drop"}) {
            PyObject* attr = PyObject_GetAttrString(store.ptr(), method);
            bool callable = attr && PyCallable_Check(attr);
            Py_XDECREF(attr);
            if (!attr) PyErr_Clear();
            if (!callable)
                throw nb::type_error(fmt::format("store is {}, which has no {} method to call",
                                                 nb::cast<std::string>(nb::repr(store)), method)
                                         .c_str());
        }
    }
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), system_type))
        throw nb::type_error("ActorSystem.__new__(cls): cls is not a subclass of ActorSystem");
    nb::object self = nb::inst_alloc(cls);
    new (nb::inst_ptr<ActorSystem>(self))
        ActorSystem{std::move(node), cluster.is_none() ? nb::object() : nb::borrow(cluster), settings};
    nb::inst_mark_ready(self);
    return self;
}

schema::Schema& schema_argument(nb::handle schema) {
    if (!schema::is_schema(schema))
        throw nb::type_error(
            fmt::format("schema is {}, which is not a Schema", nb::cast<std::string>(nb::repr(schema))).c_str());
    return schema::get(schema);
}

}  // namespace

void add_system(nb::module_& m) {
    auto cls = nb::class_<ActorSystem>(
        m, "ActorSystem",
        "A node. It hosts every actor type it meets: the ones this process uses, and the ones the cluster tells it "
        "of.");
    system_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    cls.def_static("__new__", &construct, nb::arg("cls"), nb::arg("_extra"), nb::kw_only(),
                   nb::arg("cluster") = nb::none(),
             nb::arg("idle_after") = nb::none(), nb::arg("backoff") = nb::none(),
             nb::arg("ask_timeout") = nb::none(), nb::arg("write_timeout") = nb::none(),
             nb::arg("leave_timeout") = nb::none(), nb::arg("observer") = nb::none(),
             nb::arg("store") = nb::none(), nb::arg("runtime") = nb::none());
    // A subclass may take arguments of its own: the constructor has checked ours.
    cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {});
    cls.def(
            "_schema",
            [](ActorSystem&, nb::handle annotation) {
                auto schema = schema::Schema::of(annotation, true);
                if (!schema) errors::raise(std::move(schema.error()));
                return *schema;
            },
            nb::arg("annotation").none(), "`annotation` compiled in the canonical order a stored value is compared in.")
        .def(
            "_encode",
            [](ActorSystem&, nb::handle schema, nb::handle value) {
                auto& s = schema_argument(schema);
                auto bytes = s.write(s.tree.message, value.ptr());
                if (!bytes) errors::raise(std::move(bytes.error()));
                return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            },
            nb::arg("schema").none(), nb::arg("value").none(),
            "`value` as the bytes a collection stores: the value in the canonical order its schema was compiled "
            "in.")
        .def(
            "_decode",
            [](ActorSystem& self, nb::handle schema, nb::handle data) {
                auto& s = schema_argument(schema);
                if (!PyBytes_Check(data.ptr()))
                    throw nb::type_error(
                        fmt::format("data is {}, which is not bytes", nb::cast<std::string>(nb::repr(data))).c_str());
                core::ByteView view(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                                    std::size_t(PyBytes_GET_SIZE(data.ptr())));
                auto value = s.read(schema, s.tree.message, view, self.node);
                if (!value) errors::raise(std::move(value.error()));
                return *value;
            },
            nb::arg("schema").none(), nb::arg("data").none(),
            "The value `data` holds, with every ref in it bound to the node of this system or client.")
        .def_static("__class_getitem__", [](nb::handle item) {
            nb::module_ m = nb::module_::import_("tavox._tavox");
            return generic::aliased(m.attr("ActorSystem"), generic::subscript(item));
        });
}

}  // namespace tavox::py::node

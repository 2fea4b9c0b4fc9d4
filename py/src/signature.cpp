#include "signature.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavox::py::signature {

namespace {

// How the call reaches the function bound by nanobind.
enum class Kind {
    method,    // a method descriptor of the class: the instance goes first
    plain,     // a class method, a module function or a constructor: as given
};

// One method or function made here: it lives as long as the process, as the
// module's classes do.
struct Slot {
    nb::object target;  // what nanobind bound
    Kind kind = Kind::plain;
    std::string name;
    std::vector<std::string> positional;  // names that only go by position
    std::string doc;                      // the text signature, "--", the documentation
    PyMethodDef def{};
};

// More than the module makes: a method is one entry.
constexpr std::size_t capacity = 160;
std::array<Slot*, capacity> slots{};
std::size_t used = 0;

PyObject* forward(Slot& s, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (named && !s.positional.empty()) {
        std::string given;
        for (Py_ssize_t i = 0; i < named; ++i) {
            const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i));
            if (!key) return nullptr;
            if (std::ranges::find(s.positional, std::string_view(key)) == s.positional.end()) continue;
            if (!given.empty()) given += ", ";
            given += key;
        }
        if (!given.empty()) {
            PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                         s.name.c_str(), given.c_str());
            return nullptr;
        }
    }
    if (s.kind != Kind::method) return PyObject_Vectorcall(s.target.ptr(), args, nargs, kwnames);
    // The instance goes ahead of the arguments.
    std::size_t total = 1 + std::size_t(nargs + named);
    std::array<PyObject*, 12> near{};
    std::unique_ptr<PyObject*[]> far;
    PyObject** all = total <= near.size() ? near.data() : (far = std::make_unique<PyObject*[]>(total)).get();
    all[0] = self;
    std::copy(args, args + nargs + named, all + 1);
    return PyObject_Vectorcall(s.target.ptr(), all, nargs + 1, kwnames);
}

template <std::size_t I>
PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return forward(*slots[I], self, args, nargs, kwnames);
}

// METH_FASTCALL | METH_KEYWORDS (named only from Python 3.13 on).
using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... I>
constexpr std::array<Entry, sizeof...(I)> calls(std::index_sequence<I...>) {
    return {&call<I>...};
}

constexpr auto entries = calls(std::make_index_sequence<capacity>{});

// The parameters ahead of "/" in a text signature, but for `$self`, `$cls`
// or `$module`.
std::vector<std::string> positional_only(std::string_view text) {
    auto open = text.find('('), close = text.rfind(')');
    std::vector<std::string> names, out;
    if (open == std::string_view::npos || close == std::string_view::npos) return out;
    auto inside = text.substr(open + 1, close - open - 1);
    // Defaults in these signatures hold no commas or brackets.
    for (std::size_t at = 0; at <= inside.size();) {
        auto comma = inside.find(',', at);
        auto piece = inside.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        auto end = piece.find_first_of("=: ");
        auto name = piece.substr(0, end);
        if (name == "/") {
            out = std::move(names);
            break;
        }
        if (!name.empty() && name.front() != '$') names.emplace_back(name);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

// The documentation nanobind made for the function, without its own
// signature line.
std::string documentation(nb::handle target) {
    nb::object doc = nb::getattr(target, "__doc__", nb::none());
    if (!PyUnicode_Check(doc.ptr())) return {};
    std::string text = nb::cast<std::string>(doc);
    auto blank = text.find("\n\n");
    return blank == std::string::npos ? std::string() : text.substr(blank + 2);
}

Slot& slot(nb::object target, Kind kind, const char* name, const char* text) {
    if (used == capacity) throw std::runtime_error("the module makes more text signatures than it has room for");
    auto* s = new Slot{};
    s->target = std::move(target);
    s->kind = kind;
    s->name = name;
    s->positional = positional_only(text);
    std::string doc = documentation(s->target);
    s->doc = doc.empty() ? fmt::format("{}\n--\n\n", text) : fmt::format("{}\n--\n\n{}", text, doc);
    s->def.ml_name = s->name.c_str();
    s->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[used]));
    s->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    s->def.ml_doc = s->doc.c_str();
    slots[used++] = s;
    return *s;
}

nb::object checked(PyObject* made) {
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

nb::object module_name(nb::handle cls) { return nb::getattr(cls, "__module__"); }

// A builtin that takes any arguments and does nothing.
PyObject* nothing(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef init_def{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&nothing)),
                     METH_VARARGS | METH_KEYWORDS, "Does nothing: the constructor took the arguments."};

// An initialiser's call through its slot wrapper: `wrapped` is its slot.
PyObject* initialized(PyObject* self, PyObject* args, void* wrapped, PyObject* kwds) {
    auto& s = *static_cast<Slot*>(wrapped);
    Py_ssize_t given = PyTuple_GET_SIZE(args), named = kwds ? PyDict_GET_SIZE(kwds) : 0;
    std::vector<PyObject*> all;
    all.reserve(std::size_t(given + named));
    for (Py_ssize_t i = 0; i < given; ++i) all.push_back(PyTuple_GET_ITEM(args, i));
    nb::object names;
    if (named) {
        names = nb::steal(PyTuple_New(named));
        if (!names) return nullptr;
        PyObject *key, *value;
        Py_ssize_t at = 0, i = 0;
        while (PyDict_Next(kwds, &at, &key, &value)) {
            PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(key));
            all.push_back(value);
        }
    }
    return forward(s, self, all.data(), given, names.ptr());
}

// Calling the class makes an object through its __new__ and __init__, as
// CPython calls them: not through nanobind's shortcut, which calls the
// functions it bound and would pass by the ones made here.
void called_as_classes_are(nb::handle cls) { reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = nullptr; }

}  // namespace

void method(nb::handle cls, const char* name, const char* text) {
    auto& s = slot(nb::getattr(cls, name), Kind::method, name, text);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::setattr(cls, name, checked(PyDescr_NewMethod(type, &s.def)));
}

void fast(nb::handle cls, const char* name, const char* text, const char* doc, Fast function) {
    // Made once and never freed, as the class is.
    auto* def = new PyMethodDef{};
    auto* kept = new std::string(fmt::format("{}\n--\n\n{}", text, doc));
    def->ml_name = name;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
    def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def->ml_doc = kept->c_str();
    nb::setattr(cls, name, checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def)));
}

PyObject* single(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 1 && named == 0) return args[0];
    if (nargs == 0 && named == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) == 0)
        return args[0];
    for (Py_ssize_t i = 0; i < named; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, name) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return nullptr;
        }
    }
    if (nargs + named > 1 && named)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, name);
    else
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", function, nargs + named);
    return nullptr;
}

void methods(nb::handle cls, std::initializer_list<std::pair<const char*, const char*>> texts) {
    for (auto [name, text] : texts) method(cls, name, text);
}

void class_method(nb::handle cls, const char* name, const char* text) {
    // A static function of nanobind: the class is not passed on.
    auto& s = slot(nb::getattr(cls, name), Kind::plain, name, text);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::setattr(cls, name, checked(PyDescr_NewClassMethod(type, &s.def)));
}

void function(nb::module_& module, const char* name, const char* text) {
    auto& s = slot(nb::getattr(module, name), Kind::plain, name, text);
    nb::object made = checked(PyCFunction_NewEx(&s.def, nullptr, nb::getattr(module, "__name__").ptr()));
    nb::setattr(module, name, made);
}

void initializer(nb::handle cls, const char* text) {
    auto& s = slot(nb::getattr(cls, "__init__"), Kind::method, "__init__", text);
    s.name = nb::cast<std::string>(nb::getattr(cls, "__name__"));
    // Made once and never freed, as the class is.
    auto* base = new wrapperbase{};
    base->name = "__init__";
    base->wrapper = reinterpret_cast<wrapperfunc>(reinterpret_cast<void (*)()>(&initialized));
    base->doc = "Initialize self.  See help(type(self)) for accurate signature.";
    base->flags = PyWrapperFlag_KEYWORDS;
    nb::setattr(cls, "__init__",
                checked(PyDescr_NewWrapper(reinterpret_cast<PyTypeObject*>(cls.ptr()), base, &s)));
    called_as_classes_are(cls);
}

void constructor(nb::handle cls) {
    nb::object made = nb::getattr(cls, "__new__");
    auto& s = slot(std::move(made), Kind::plain, "__new__", "__new__($type, *args, **kwargs)");
    nb::setattr(cls, "__new__", checked(PyCFunction_NewEx(&s.def, cls.ptr(), module_name(cls).ptr())));
    nb::setattr(cls, "__init__", checked(PyCFunction_NewEx(&init_def, nullptr, module_name(cls).ptr())));
    called_as_classes_are(cls);
}

}  // namespace tavox::py::signature

#include "schema/naming.hpp"

#include <fmt/format.h>

namespace tavox::py::schema::naming {

namespace {

std::string text(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::cast<std::string>(s);
}

std::string joined(const introspect::Introspect& in, const std::vector<nb::object>& args, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += sep;
        out += name(in, args[i]);
    }
    return out;
}

}  // namespace

std::string name(const introspect::Introspect& in, nb::handle a) {
    nb::object origin = in.get_origin(a);
    auto args = in.args(a);
    if (origin.is(in.UnionType) || origin.is(in.Union)) return joined(in, args, " | ");
    if (origin.is(in.Annotated) && !args.empty()) return name(in, args[0]);
    if (origin.is_none() || origin.is(in.Literal)) {
        if (a.is(in.Ellipsis)) return "...";
        if (a.is_none() || a.is(in.NoneType)) return "None";
        if (introspect::is_class(a)) return text(a.attr("__qualname__"));
        if (nb::isinstance(a, in.TypeAliasType) || nb::isinstance(a, in.TypeVar)) return text(a.attr("__name__"));
        return text(nb::repr(a));
    }
    return fmt::format("{}[{}]", name(in, origin), joined(in, args, ", "));
}

std::optional<std::string> replacement(const introspect::Introspect& in, nb::handle x,
                                       const std::vector<nb::object>& args) {
    if (introspect::is_class(x)) {
        int sub = PyObject_IsSubclass(x.ptr(), in.Flag.ptr());
        if (sub < 0) throw nb::python_error();
        if (sub) return std::string("a frozenset of an Enum");
    }
    const char* before;
    const char* after;
    const char* fallback;
    if (x.is(in.list)) {
        before = "tuple[", after = ", ...]", fallback = "T";
    } else if (x.is(in.set)) {
        before = "frozenset[", after = "]", fallback = "T";
    } else if (x.is(in.dict)) {
        before = "Mapping[", after = "]", fallback = "K, V";
    } else {
        return std::nullopt;
    }
    std::string inner = joined(in, args, ", ");
    if (inner.empty()) inner = fallback;
    return fmt::format("{}{}{}", before, inner, after);
}

}  // namespace tavox::py::schema::naming

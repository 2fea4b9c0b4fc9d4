/*
 * Gathers the typing, dataclass and standard library objects that annotations are compared with,
 * and wraps the Python calls that take an annotation, a dataclass or a callable apart. new_ has to
 * fill the object first, since the other methods call the functions it stored. A Python error
 * travels as nb::python_error, and a result of an unexpected type is turned into a TypeError on
 * the same path.
 */
#include "schema/introspect.hpp"

#include <fmt/format.h>

namespace tavox::py::schema::introspect {

// Holds for classes made by a metaclass too, such as an Enum class, because PyType_Check accepts
// instances of subclasses of type.
bool is_class(nb::handle object) { return PyType_Check(object.ptr()); }

namespace {

[[noreturn]] void not_instance(nb::handle object, const char* expected) {
    // The error must be set before the throw: nb::python_error takes over the exception that is
    // current when it is constructed.
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(object.ptr())->tp_name,
                 expected);
    throw nb::python_error();
}

// Checks at fetch time that the attribute is a class, so a module with something else under that
// name fails here and not in a later comparison.
nb::object a_class(nb::handle module, const char* name) {
    nb::object value = module.attr(name);
    if (!is_class(value)) not_instance(value, "type");
    return value;
}

}  // namespace

Introspect Introspect::new_(nb::handle ref) {
    Introspect in;
    auto typing = nb::module_::import_("typing");
    auto dataclasses = nb::module_::import_("dataclasses");
    auto types = nb::module_::import_("types");
    auto builtins = nb::module_::import_("builtins");
    auto datetime = nb::module_::import_("datetime");
    auto enum_ = nb::module_::import_("enum");
    auto pathlib = nb::module_::import_("pathlib");
    in.get_origin = typing.attr("get_origin");
    in.get_args = typing.attr("get_args");
    in.get_type_hints = typing.attr("get_type_hints");
    in.fields = dataclasses.attr("fields");
    in.is_dataclass = dataclasses.attr("is_dataclass");
    in.MISSING = dataclasses.attr("MISSING");
    // Literal is a special form and not a class, so it is fetched without the class check; a_class
    // would refuse it.
    in.Literal = typing.attr("Literal");
    in.Annotated = typing.attr("Annotated");
    in.Opaque = a_class(nb::module_::import_("tavox"), "Opaque");
    in.Never = typing.attr("Never");
    in.Union = typing.attr("Union");
    in.UnionType = types.attr("UnionType");
    in.TypeVar = a_class(typing, "TypeVar");
    in.TypeAliasType = a_class(typing, "TypeAliasType");
    in.Mapping = nb::module_::import_("collections.abc").attr("Mapping");
    in.datetime = a_class(datetime, "datetime");
    in.date = a_class(datetime, "date");
    in.time = a_class(datetime, "time");
    in.timedelta = a_class(datetime, "timedelta");
    in.Decimal = a_class(nb::module_::import_("decimal"), "Decimal");
    in.UUID = a_class(nb::module_::import_("uuid"), "UUID");
    in.paths[0] = a_class(pathlib, "PurePosixPath");
    in.paths[1] = a_class(pathlib, "PureWindowsPath");
    in.paths[2] = a_class(pathlib, "Path");
    in.Enum = a_class(enum_, "Enum");
    in.Flag = a_class(enum_, "Flag");
    in.NoneType = a_class(types, "NoneType");
    in.bool_ = a_class(builtins, "bool");
    in.int_ = a_class(builtins, "int");
    in.float_ = a_class(builtins, "float");
    in.str = a_class(builtins, "str");
    in.bytes = a_class(builtins, "bytes");
    in.tuple = a_class(builtins, "tuple");
    in.frozenset = a_class(builtins, "frozenset");
    in.list = a_class(builtins, "list");
    in.dict = a_class(builtins, "dict");
    in.set = a_class(builtins, "set");
    in.Ellipsis = builtins.attr("Ellipsis");
    in.ref = nb::borrow(ref);
    in.signature = nb::module_::import_("inspect").attr("signature");
    return in;
}

std::vector<nb::object> Introspect::args(nb::handle annotation) const {
    nb::object result = get_args(annotation);
    // nb::borrow does not check the type, so the check has to come first.
    if (!PyTuple_Check(result.ptr())) not_instance(result, "tuple");
    std::vector<nb::object> out;
    for (nb::handle item : nb::borrow<nb::tuple>(result)) out.push_back(nb::borrow(item));
    return out;
}

nb::dict Introspect::hints(nb::handle cls) const {
    // Without include_extras, get_type_hints strips Annotated wrappers and their metadata would be
    // lost.
    nb::object result = get_type_hints(cls, nb::arg("include_extras") = true);
    if (!PyDict_Check(result.ptr())) not_instance(result, "dict");
    return nb::borrow<nb::dict>(result);
}

std::vector<FieldInfo> Introspect::dataclass_fields(nb::handle cls) const {
    std::vector<FieldInfo> out;
    for (nb::handle field : fields(cls)) {
        FieldInfo info;
        nb::object name = field.attr("name");
        if (!PyUnicode_Check(name.ptr())) not_instance(name, "str");
        info.name = nb::cast<std::string>(name);
        nb::object default_ = field.attr("default");
        nb::object factory = field.attr("default_factory");
        // MISSING is a sentinel compared by identity, so a default of None still counts as a
        // default. A field is required when it has neither a default nor a factory; otherwise the
        // absent one of the two stays null.
        info.required = default_.is(MISSING) && factory.is(MISSING);
        if (!default_.is(MISSING)) info.default_ = default_;
        if (!factory.is(MISSING)) info.factory = factory;
        info.init = PyObject_IsTrue(field.attr("init").ptr()) == 1;
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<nb::object> Introspect::parameters(nb::handle callable) const {
    // eval_str turns annotations written as strings into objects. The result keeps the order of
    // the signature, and a parameter without an annotation yields inspect's empty marker.
    nb::object sig = signature(callable, nb::arg("eval_str") = true);
    std::vector<nb::object> out;
    for (nb::handle p : sig.attr("parameters").attr("values")()) out.push_back(p.attr("annotation"));
    return out;
}

}  // namespace tavox::py::schema::introspect

// The Python objects a compilation compares annotations against, fetched once
// per compilation so that the compiler's tests are identity comparisons.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "schema/failure.hpp"

namespace tavox::py::schema::introspect {

namespace nb = nanobind;

struct FieldInfo {
    std::string name;
    bool required = true;
    bool init = true;         // the field is a parameter of __init__
    nb::object default_;      // the plain default, or null
    nb::object factory;       // the default factory, or null
};

struct Introspect {
    nb::object get_origin, get_args, get_type_hints, fields, is_dataclass, MISSING, Literal, Annotated, Opaque,
        Never, Union, UnionType, TypeVar, TypeAliasType, Mapping, datetime, date, time, timedelta, Decimal, UUID;
    nb::object paths[3];  // PurePosixPath, PureWindowsPath, Path
    nb::object Enum, Flag, NoneType, bool_, int_, float_, str, bytes, tuple, frozenset, list, dict, set, Ellipsis,
        ref, signature;

    // Throws nb::python_error with the first Python exception met.
    static Introspect new_(nb::handle ref);

    std::vector<nb::object> args(nb::handle annotation) const;
    nb::dict hints(nb::handle cls) const;
    std::vector<FieldInfo> dataclass_fields(nb::handle cls) const;
    std::vector<nb::object> parameters(nb::handle callable) const;
    nb::object origin(nb::handle annotation) const { return get_origin(annotation); }
};

bool is_class(nb::handle object);

}  // namespace tavox::py::schema::introspect

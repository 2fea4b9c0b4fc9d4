// The failure of compiling an annotation or of writing or reading a value.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace tavox::py {
namespace nb = nanobind;
}

namespace tavox::py::schema::failure {

struct Failure {
    enum class Kind : std::uint8_t { Schema, Plain, Python };
    Kind kind = Kind::Schema;
    std::string message;  // Schema and Plain
    nb::object error;     // Python: the exception raised by a call the schema made

    static Failure schema(std::string message) { return {Kind::Schema, std::move(message), {}}; }
    static Failure plain(std::string message) { return {Kind::Plain, std::move(message), {}}; }
    // Takes the exception that is set in the interpreter.
    static Failure python() { return {Kind::Python, {}, nb::steal(PyErr_GetRaisedException())}; }

    // "segment: message" for a schema failure; the others pass unchanged.
    Failure under(std::string_view segment) && {
        if (kind == Kind::Schema) message = fmt::format("{}: {}", segment, message);
        return std::move(*this);
    }
};

}  // namespace tavox::py::schema::failure

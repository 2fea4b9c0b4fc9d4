// The writer: a Python value straight to msgpack by walking a schema's tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "schema/mod.hpp"
#include "schema/nesting.hpp"

namespace tavox::py::schema::dump {

class Writer {
public:
    explicit Writer(const Schema& schema, std::optional<core::node::Target> reply = std::nullopt)
        : schema_(schema), reply_(std::move(reply)) {}

    // False with `failure` set; the bytes appended so far are then incomplete.
    bool write(Index n, PyObject* value, Bytes& out);
    bool fields(Index n, PyObject* value, Bytes& out);
    // 1 or 0, or -1 with `failure` set.
    int matches(Index n, PyObject* value);

    Failure failure;
    // The node answers are written with, once a reply_to took the reply slot.
    std::optional<Index> answered;

private:
    bool union_(Index n, PyObject* value, Bytes& out);
    bool time(PyObject* value, Bytes& out);
    bool fail(Failure f) {
        failure = std::move(f);
        return false;
    }
    bool python() { return fail(Failure::python()); }

    const Schema& schema_;
    std::optional<core::node::Target> reply_;
    bool offered_ = false;
    int depth_ = 0;
};

// The __qualname__ of the value's type.
std::string named(PyObject* value);
// "expected {}, got {}"
Failure wrong(std::string_view expected, PyObject* value);
void target(const core::node::Target& target, Bytes& out);

}  // namespace tavox::py::schema::dump

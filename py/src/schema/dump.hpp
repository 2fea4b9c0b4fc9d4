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
    // The writer of each kind, in the order of the kinds (a dataclass is
    // `fields`; a link writes the node it names). `native` is inlined into
    // `write`: most values are of its kind, and a call for each cost a
    // message a few per cent of its write.
    [[gnu::always_inline]] inline bool native(const ir::kind::Native& node, PyObject* value, Bytes& out);
    bool literal(Index n, PyObject* value, Bytes& out);
    bool date_time(PyObject* value, Bytes& out);
    bool date(PyObject* value, Bytes& out);
    bool time(PyObject* value, Bytes& out);
    bool time_delta(PyObject* value, Bytes& out);
    bool decimal(PyObject* value, Bytes& out);
    bool uuid(PyObject* value, Bytes& out);
    bool path(const ir::kind::Path& node, PyObject* value, Bytes& out);
    bool enum_(const ir::kind::Enum& node, PyObject* value, Bytes& out);
    bool opaque(const ir::kind::Opaque& node, PyObject* value, Bytes& out);
    bool items(const ir::kind::Items& node, PyObject* value, Bytes& out);
    bool tuple(const ir::kind::Tuple& node, PyObject* value, Bytes& out);
    bool mapping(const ir::kind::Mapping& node, PyObject* value, Bytes& out);
    bool tagged(Index n, const ir::kind::Tagged& node, PyObject* value, Bytes& out);
    bool union_(Index n, PyObject* value, Bytes& out);
    bool ref(PyObject* value, Bytes& out);

    // The UTC offset of a datetime or a time (`what`): whole seconds and the
    // exact microseconds; false for a value without a zone.
    bool zoned(PyObject* value, std::string_view what, std::int64_t& offset, std::int64_t& exact);
    // str() of the value, as a string.
    bool str_text(PyObject* value, Bytes& out);
    bool tuple_items(const ir::kind::Items& node, PyObject* value, Bytes& out);
    bool set_items(const ir::kind::Items& node, PyObject* value, Bytes& out);
    // [key, value]
    bool pair(const ir::kind::Mapping& node, PyObject* key, PyObject* value, Bytes& out);
    bool held_pair(const ir::kind::Mapping& node, PyObject* key, PyObject* value, Bytes& out);
    bool dict(const ir::kind::Mapping& node, PyObject* value, Bytes& out);
    bool sorted_dict(const ir::kind::Mapping& node, PyObject* value, Bytes& out);
    bool any_mapping(const ir::kind::Mapping& node, PyObject* value, Bytes& out);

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

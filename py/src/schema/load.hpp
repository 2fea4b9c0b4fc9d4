// The reader: one Python value from msgpack by walking a schema's tree.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <string_view>

#include <tavox/core/wire.hpp>

#include "schema/mod.hpp"
#include "schema/nesting.hpp"

namespace tavox::py::schema::load {

// One value per field of a dataclass being read; small ones stay on the stack.
class Slots {
public:
    explicit Slots(std::size_t n) : n_(n), heap_(n > inline_ ? n : 0, nullptr) {
        if (n <= inline_) std::fill(local_, local_ + n, nullptr);
    }
    std::size_t size() const { return n_; }
    PyObject*& operator[](std::size_t i) { return n_ <= inline_ ? local_[i] : heap_[i]; }
    PyObject** begin() { return n_ <= inline_ ? local_ : heap_.data(); }
    PyObject** end() { return begin() + n_; }

private:
    static constexpr std::size_t inline_ = 24;
    std::size_t n_;
    PyObject* local_[inline_];
    std::vector<PyObject*> heap_;
};

class Loader {
public:
    Loader(const Schema& schema, nb::handle self, std::shared_ptr<node::Node> node, ByteView data)
        : reader(data), schema_(schema), self_(self), node_(std::move(node)) {}

    // A new reference, or null with `failure` set.
    PyObject* read(Index n);
    // The instance of a dataclass node from one value per field (null: absent); steals the values.
    PyObject* build(Index n, Slots& slots);

    core::wire::Reading reader;
    Failure failure;

private:
    using Kind = core::schema::msgpack::ValueKind;

    PyObject* fail(Failure f) {
        failure = std::move(f);
        return nullptr;
    }
    PyObject* malformed(const core::schema::msgpack::Malformed& m) { return fail(Failure::schema(m.text())); }
    PyObject* python() { return fail(Failure::python()); }
    // A new reference the reader made, or null with the failure of making it.
    PyObject* made(PyObject* object) { return object ? object : python(); }
    PyObject* wrong(std::string_view expected, Kind found);
    PyObject* wrong(std::string_view expected, std::string_view found);

    // The reader of each kind, in the order of the kinds (a link reads the
    // node it names).
    PyObject* native(Kind want, Kind found);
    PyObject* literal(Index n, Kind found);
    PyObject* date_time(Kind found);
    PyObject* date(Kind found);
    PyObject* time(Kind found);
    PyObject* time_delta(Kind found);
    PyObject* decimal(Kind found);
    PyObject* uuid(Kind found);
    PyObject* path(const ir::kind::Path& node, Kind found);
    PyObject* enum_(Index n, const ir::kind::Enum& node, Kind found);
    PyObject* opaque(const ir::kind::Opaque& node, Kind found);
    PyObject* items(const ir::kind::Items& node, Kind found);
    PyObject* tuple(const ir::kind::Tuple& node, Kind found);
    PyObject* mapping(const ir::kind::Mapping& node, Kind found);
    PyObject* dataclass(Index n, const ir::kind::Dataclass& node, Kind found);
    PyObject* tagged(Index n, const ir::kind::Tagged& node, Kind found);
    PyObject* union_(const ir::kind::Union& node, Kind found);
    PyObject* ref(const ir::kind::Ref& node, Kind found);

    PyObject* float_();
    // One integer, the layout of a date and a timedelta, made into a value by `make`.
    using Counted = PyObject* (values::Values::*)(std::int64_t) const;
    PyObject* counted(std::string_view name, Kind found, Counted make);
    // [microseconds, offset in seconds], the layout of a datetime and a time,
    // made into a value by `make` (the offset as 32 bits).
    using Zoned = PyObject* (values::Values::*)(std::int64_t, std::int32_t) const;
    PyObject* zoned(std::string_view name, Kind found, Zoned make);
    // The header of a mapping's [key, value]; false with `failure` set.
    bool pair_opened();
    // The rest of a ref's ["e", actor, key] or ["r", address, incarnation, id];
    // none with `failure` set.
    std::optional<core::node::Entity> entity_target();
    std::optional<core::node::Reply> reply_target();
    PyObject* fields(Index n);
    // 1 with the tag, 0 without one, -1 with `failure` set.
    int tag(Kind found, std::string_view& out);

    const Schema& schema_;
    nb::handle self_;
    std::shared_ptr<node::Node> node_;
    int depth_ = 0;
};

}  // namespace tavox::py::schema::load

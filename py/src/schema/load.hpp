// The reader: one Python value from msgpack by walking a schema's tree.
#pragma once

#include <algorithm>
#include <memory>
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
    PyObject* wrong(std::string_view expected, Kind found);
    PyObject* wrong(std::string_view expected, std::string_view found);

    PyObject* native(core::schema::msgpack::ValueKind want, Kind found);
    PyObject* literal(Index n, Kind found);
    bool int_(std::string_view name, Kind found, std::int64_t& out);
    bool pair(std::string_view name, Kind found, std::int64_t& a, std::int32_t& b);
    PyObject* float_();
    PyObject* items(Index n, Kind found);
    PyObject* mapping(Index n, Kind found);
    PyObject* fields(Index n);
    // 1 with the tag, 0 without one, -1 with `failure` set.
    int tag(Kind found, std::string_view& out);
    PyObject* union_(Index n, Kind found);
    PyObject* reference(Index n, Kind found);

    const Schema& schema_;
    nb::handle self_;
    std::shared_ptr<node::Node> node_;
    int depth_ = 0;
};

}  // namespace tavox::py::schema::load

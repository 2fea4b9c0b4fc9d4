// A compiled annotation: the tree, the classes and Opaque codecs its nodes
// refer to, and the date and time objects it reads into.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <tavox/core/bytes.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/schema/ir.hpp>

#include "schema/compile.hpp"
#include "schema/failure.hpp"
#include "schema/values.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::schema {

namespace ir = core::schema::ir;
using core::bytes::Bytes;
using core::bytes::ByteView;
using failure::Failure;
using ir::Index;

template <class T>
using Outcome = std::expected<T, Failure>;

namespace detail {
template <class K, class V>
struct Alternative;
template <class K, class... T>
struct Alternative<K, std::variant<T...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<K, T>...};
        for (std::size_t i = 0; i < sizeof...(T); ++i)
            if (same[i]) return i;
        return sizeof...(T);
    }();
    static_assert(value < sizeof...(T), "a kind of schema node");
};
}  // namespace detail

// Where a value is written before it leaves: a room kept for the thread from
// one write to the next, and a small value copied out of it at its size.
// What is written on the loop is mostly freed on a transport thread; a small
// block of its own size goes back to the loop's heap without the lock that a
// larger one takes there, and that the loop's next allocation would wait
// for. A large value leaves in the block it was written in. A write reached
// from inside another one (through Python code it called) writes into a room
// of its own.
class Room {
public:
    Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room();

    Bytes& bytes() { return *room_; }
    // What was written: a small value in a block of its own size.
    Bytes sized();

private:
    Bytes own_;
    Bytes* room_;
    bool kept_;
};

// The alternative a node of kind K holds. A switch over a node names each
// case by its kind, and checks it has one case per kind (`node_kinds`): a kind
// added to the tree cannot be read as another.
template <class K>
inline constexpr std::size_t index_of = detail::Alternative<K, ir::Node>::value;
inline constexpr std::size_t node_kinds = std::variant_size_v<ir::Node>;

// The node as its kind K, in the case of a switch that named K.
template <class K>
const K& as(const ir::Node& node) {
    return *std::get_if<K>(&node);
}

// Python objects made once per node so writing and reading never make them again.
struct Aux {
    std::vector<nb::object> names;  // Dataclass, Tagged: the field names
    nb::object name;                // Dataclass, Tagged, Enum: the qualified name
    std::vector<nb::object> literals;
    std::string literals_repr;  // "(1, 2)"
    nb::object members;         // Enum: name -> member
    std::uint64_t required = 0; // Dataclass, Tagged: bit i set when field i is required (first 64)
};

struct Schema {
    ir::Tree tree;
    std::vector<nb::object> classes;
    std::vector<compile::Construct> constructs;
    std::vector<compile::Codec> codecs;
    values::Values values;
    std::vector<Aux> aux;

    // A new Python `Schema` object.
    static Outcome<nb::object> of(nb::handle annotation, bool canonical);
    static Outcome<nb::object> compiled(const introspect::Introspect& in, nb::handle annotation, bool canonical);

    Outcome<Bytes> write(Index node, PyObject* value) const;
    // `self` is the Python object of this schema, which refs read keep.
    Outcome<nb::object> read(nb::handle self, Index node, ByteView data,
                             const std::shared_ptr<node::Node>& reader) const;
    Outcome<std::map<std::string, Bytes>> write_pages(PyObject* value) const;
};

// The Python class of schemas.
void add(nb::module_& m);
bool is_schema(nb::handle h);
Schema& get(nb::handle h);
// The ref that reaches nobody, its messages written with the schema of None.
nb::object nobody();

}  // namespace tavox::py::schema

// The compiled form of a Python type hint: nodes that refer to each other by
// index, with the msgpack kinds a value at each node can take.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavox/core/schema/error.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::schema::ir {

using Index = std::uint32_t;
using msgpack::ValueKind;

// One allowed value of a literal.
struct Literal {
    std::variant<bool, std::int64_t, std::string> value;
    bool operator==(const Literal&) const = default;
};

struct Field {
    std::string name;
    Index node = 0;
    bool required = true;  // the dataclass field has no default
    bool operator==(const Field&) const = default;
};

// The payloads of the node kinds, in tag order.
namespace kind {

struct Never {};
struct Native {
    ValueKind kind = ValueKind::Nil;  // Nil, Bool, Int, Float, Str or Bin
};
struct Literal {
    std::vector<ir::Literal> values;  // in the order given, duplicates kept
};
struct DateTime {};
struct Date {};
struct Time {};
struct TimeDelta {};
struct Decimal {};
struct Uuid {};
struct Path {
    Index class_ = 0;
};
struct Enum {
    std::string name;
    std::vector<std::string> members;
    Index class_ = 0;
};
struct Opaque {
    std::string name;  // the annotated type, rendered
    Index codec = 0;
};
struct Items {
    enum Which : std::uint8_t { Tuple = 0, Frozenset = 1 };
    Which which = Tuple;
    bool canonical = false;
    Index element = 0;
};
struct Tuple {
    std::vector<Index> elements;
};
struct Mapping {
    bool canonical = false;
    Index key = 0;
    Index value = 0;
};
struct Record {
    std::string name;  // the class's __qualname__
    std::vector<Field> fields;
    Index class_ = 0;
};
struct Dataclass : Record {};
// A dataclass written as [name, {fields}].
struct Tagged : Record {};
struct Union {
    std::vector<Index> alternatives;
    std::vector<std::pair<std::string, Index>> dataclasses;
};
struct Ref {
    Index node = 0;  // what messages to the referenced actor are written with
};
struct Link {
    Index node = 0;
};

}  // namespace kind

using Node = std::variant<kind::Never, kind::Native, kind::Literal, kind::DateTime, kind::Date, kind::Time,
                          kind::TimeDelta, kind::Decimal, kind::Uuid, kind::Path, kind::Enum, kind::Opaque,
                          kind::Items, kind::Tuple, kind::Mapping, kind::Dataclass, kind::Tagged, kind::Union,
                          kind::Ref, kind::Link>;

// The msgpack kinds a value at `node` is written as, for each kind of node
// but `Union` and `Link`, whose kinds are those of their alternatives or of
// their target: `each` gives the kinds of one of those nodes.
template <class Each>
std::uint8_t written(const Node& node, Each&& each) {
    using msgpack::bit;
    return std::visit(
        [&](const auto& n) -> std::uint8_t {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, kind::Native>) {
                return bit(n.kind);
            } else if constexpr (std::is_same_v<T, kind::Literal>) {
                std::uint8_t m = 0;
                for (const auto& v : n.values)
                    m |= v.value.index() == 0   ? bit(ValueKind::Bool)
                         : v.value.index() == 1 ? bit(ValueKind::Int)
                                                : bit(ValueKind::Str);
                return m;
            } else if constexpr (std::is_same_v<T, kind::Date> || std::is_same_v<T, kind::TimeDelta>) {
                return bit(ValueKind::Int);
            } else if constexpr (std::is_same_v<T, kind::Decimal> || std::is_same_v<T, kind::Path> ||
                                 std::is_same_v<T, kind::Enum>) {
                return bit(ValueKind::Str);
            } else if constexpr (std::is_same_v<T, kind::Uuid> || std::is_same_v<T, kind::Opaque>) {
                return bit(ValueKind::Bin);
            } else if constexpr (std::is_same_v<T, kind::Dataclass>) {
                return bit(ValueKind::Map);
            } else if constexpr (std::is_same_v<T, kind::Union>) {
                // A dataclass alternative is written as a tagged array.
                std::uint8_t m = n.dataclasses.empty() ? 0 : bit(ValueKind::Array);
                for (Index a : n.alternatives) m |= each(a);
                return m;
            } else if constexpr (std::is_same_v<T, kind::Link>) {
                return each(n.node);
            } else if constexpr (std::is_same_v<T, kind::Never>) {
                return 0;
            } else {
                return bit(ValueKind::Array);  // DateTime, Time, Items, Tuple, Mapping, Tagged, Ref
            }
        },
        node);
}

struct Tree {
    std::vector<Node> nodes;
    std::vector<std::uint8_t> masks;  // bit k: a value there can be msgpack of ValueKind k
    Index root = 0;
    Index message = 0;  // the tagged copy of a dataclass root, else the root

    // Resolves links, adds the message root of a dataclass root and computes
    // the masks. Every index in `nodes` must be below its length.
    static std::expected<Tree, error::SchemaError> new_(std::vector<Node> nodes, Index root);
};

inline constexpr const char* recursive_text = "a recursive type refers to itself outside of a container or dataclass";

}  // namespace tavox::core::schema::ir

// Turns one Python annotation into the nodes of a schema tree.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tavox/core/schema/ir.hpp>

#include "schema/introspect.hpp"

namespace tavox::py::schema::compile {

namespace ir = core::schema::ir;
using ir::Index;
using Path = std::vector<std::string>;
using Bindings = std::vector<std::pair<nb::object, Index>>;

struct Codec {
    nb::object encode, decode;
};

// How a dataclass is built when read back (kept beside its class).
struct Construct {
    bool direct = false;  // fields are set on a bare instance, as the generated __init__ would
    bool plain = false;   // no class attribute shadows a field: its value is the instance dict's
    std::vector<nb::object> defaults, factories;  // per field; null when absent
};

// A schema failure, thrown inside the compiler and caught by its caller.
struct Fail {
    std::string message;
};

[[noreturn]] void error(const Path& path, std::string message);

class Compiler {
public:
    Compiler(const introspect::Introspect& in, bool canonical) : in_(in), canonical_(canonical) {}

    // Throws Fail or nb::python_error.
    Index compile(nb::handle a, Path& path, const Bindings& bindings);
    // Points refs at the tagged copies of dataclasses that were unfinished when the ref was met.
    void finish();

    std::vector<std::optional<ir::Node>> nodes;
    std::vector<nb::object> classes;
    std::vector<Construct> constructs;  // parallel to classes
    std::vector<Codec> codecs;

private:
    struct Memo {
        nb::object key;
        std::vector<Index> args;
        Index slot;
    };

    Index push(ir::Node node);
    Index class_(nb::handle cls, Construct construct = {});
    std::vector<Index> all(const std::vector<nb::object>& annotations, Path& path, const Bindings& bindings);
    template <class F>
    Index shared(nb::handle key, const std::vector<Index>& args, F&& body);
    Index annotated(nb::handle a, const std::vector<nb::object>& args, Path& path, const Bindings& bindings);
    std::vector<nb::object> hatches(const std::vector<nb::object>& args);
    Index literal(nb::handle a, const std::vector<nb::object>& args, Path& path);
    std::optional<Index> container(nb::handle origin, const std::vector<nb::object>& args, Path& path,
                                   const Bindings& bindings);
    std::optional<Index> enumeration(nb::handle a);
    nb::object dataclass_of(nb::handle a);
    ir::Node dataclass(nb::handle cls, const std::vector<Index>& args, Path& path);
    void inherited(nb::handle cls, Path& path, Bindings& bindings);
    Index union_(nb::handle u, Path& path, const Bindings& bindings);
    void alternatives(nb::handle u, Path& path, std::vector<nb::object>& out, std::vector<nb::object>& expanding);
    nb::object bare(nb::handle a);
    std::uint8_t kinds_seen(Index n, std::vector<Index>& visited) const;
    std::uint8_t kinds_seen(Index n) const {
        std::vector<Index> visited;
        return kinds_seen(n, visited);
    }

    const introspect::Introspect& in_;
    bool canonical_;
    std::vector<Memo> memo_;
    std::vector<Index> refs_;
    int depth_ = 0;
};

}  // namespace tavox::py::schema::compile

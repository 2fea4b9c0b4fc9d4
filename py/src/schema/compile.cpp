/*
 * Turns Python annotations into a flat list of IR nodes that name each other by index. `compile`
 * picks a case for each annotation and recurses into its parts; aliases, enums and dataclasses go
 * through `shared`, which reserves a slot before compiling the body so that a recursive type can
 * point back at itself. Codecs and classes are kept in lists beside the nodes, again named by
 * index. `finish` has to run after the last `compile`, since a ref may have been made while its
 * target's slot was still empty. Unsupported annotations throw `Fail` with the path to them;
 * errors raised by Python itself mostly pass through as they are.
 */
#include "schema/compile.hpp"

#include <fmt/format.h>

#include "schema/naming.hpp"
#include "schema/nesting.hpp"

namespace tavox::py::schema::compile {

namespace kind = ir::kind;
using core::schema::msgpack::bit;
using core::schema::msgpack::ValueKind;

namespace {

// Generic types that nest their own parameters without end never meet the
// memo; this bounds how deep a compilation goes.
constexpr int max_depth = 200;

std::string text(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", Py_TYPE(s.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::cast<std::string>(s);
}

// A negative result means the check itself raised, as a metaclass's `__subclasscheck__` can; that
// error is passed on rather than read as a no.
bool subclass(nb::handle cls, nb::handle base) {
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Copies the items with a reference to each, so they stay valid whatever happens to the iterable
// later.
std::vector<nb::object> listed(nb::handle iterable) {
    std::vector<nb::object> out;
    for (nb::handle item : iterable) out.push_back(nb::borrow(item));
    return out;
}

// Whether instances can be made by setting the fields on a bare object, which
// is what the __init__ that dataclasses generates does, minus its call.
bool direct_build(nb::handle cls, nb::handle params) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // A `__new__` of the class's own, or a metaclass with its own `__call__`, would be skipped by
    // building on a bare object.
    if (type->tp_new != PyBaseObject_Type.tp_new || Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call)
        return false;
    if (!truthy(params.attr("init")) || nb::hasattr(cls, "__post_init__")) return false;
    nb::object own = nb::borrow(cls.attr("__dict__"));
    // Only the class's own dict counts: an inherited `__init__` was made for another class's
    // fields.
    if (!nb::cast<bool>(own.attr("__contains__")("__init__"))) return false;
    nb::object init = own.attr("__getitem__")("__init__");
    if (!nb::hasattr(init, "__code__")) return false;
    // dataclasses creates its `__init__` with exec, so its code reports a file name like
    // `<string>`; one written in a source file reports a path and is refused here.
    if (!nb::cast<std::string>(init.attr("__code__").attr("co_filename")).starts_with("<")) return false;
    return true;
}

// Whether every field's value lives in the instance dict: the class keeps its
// attribute lookup, and no class attribute of a field's name is a data descriptor.
bool plain_fields(nb::handle cls, const std::vector<introspect::FieldInfo>& infos) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // Without an instance dict, as in a class with only `__slots__`, there is nowhere to read the
    // fields from.
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return false;
    for (const auto& info : infos) {
        // (PyObject_GetOptionalAttrString is 3.13's; this reads the same on 3.12.)
        PyObject* attr = PyObject_GetAttrString(cls.ptr(), info.name.c_str());
        // A field without a default usually has no class attribute at all, which is fine; errors
        // other than AttributeError are passed on.
        if (!attr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        // A data descriptor, such as a property or a slot's member, takes precedence over the
        // instance dict. A plain default like 0 has no `tp_descr_set` and passes.
        bool data = Py_TYPE(attr)->tp_descr_set != nullptr;
        Py_DECREF(attr);
        if (data) return false;
    }
    return true;
}

}  // namespace

// Never returns: callers carry on as if the condition they tested were settled, and `compile` ends
// in a call to it.
void error(const Path& path, std::string message) {
    throw Fail{core::schema::error::SchemaError::at(path, std::move(message)).message};
}

Index Compiler::push(ir::Node node) {
    nodes.emplace_back(std::move(node));
    return Index(nodes.size() - 1);
}

// `classes` and `constructs` grow together, so one index serves both.
Index Compiler::class_(nb::handle cls, Construct construct) {
    classes.push_back(nb::borrow(cls));
    constructs.push_back(std::move(construct));
    return Index(classes.size() - 1);
}

std::vector<Index> Compiler::all(const std::vector<nb::object>& annotations, Path& path, const Bindings& bindings) {
    std::vector<Index> out;
    for (const auto& a : annotations) out.push_back(compile(a, path, bindings));
    return out;
}

// Compiles `body` once per key and argument nodes. The memo entry is made before `body` runs, so a
// type met again inside itself gets the reserved slot instead of recursing. Arguments are compared
// by node index, not by type: `Box[int]` written twice pushes two int nodes and gives two entries,
// while `Box[T]` inside `Box` finds the node already bound to T and stops.
template <class F>
Index Compiler::shared(nb::handle key, const std::vector<Index>& args, F&& body) {
    for (const auto& m : memo_)
        if (m.key.is(key) && m.args == args) return m.slot;
    Index slot = Index(nodes.size());
    nodes.emplace_back();
    memo_.push_back({nb::borrow(key), args, slot});
    ir::Node node = body();
    // The slot is looked up by index after `body` is done, since the pushes it makes may move the
    // nodes.
    nodes[slot] = std::move(node);
    return slot;
}

Index Compiler::compile(nb::handle a, Path& path, const Bindings& bindings) {
    const nesting::Level level(depth_);
    if (level.over(max_depth)) error(path, "the annotation nests too deeply to compile");

    nb::object origin = in_.get_origin(a);
    auto args = in_.args(a);

    if (instance(a, in_.TypeVar)) {
        // The first match wins, so when a base is reached twice through inheritance, the binding
        // added earlier holds.
        for (const auto& [var, node] : bindings)
            if (var.is(a)) return node;
        error(path, fmt::format("{} has no value", text(a.attr("__name__"))));
    }
    if (instance(a, in_.TypeAliasType)) {
        nb::object value = a.attr("__value__");
        // The value is compiled without the caller's bindings, as an alias cannot see them. In an
        // empty compiler, `type Tree = tuple[Tree, ...]` reserves slot 0, the inner Tree resolves
        // to 0, the tuple becomes node 1, and slot 0 is filled with a Link to 1.
        return shared(a, {}, [&]() -> ir::Node { return kind::Link{compile(value, path, {})}; });
    }
    if (instance(origin, in_.TypeAliasType)) {
        // The arguments belong to the place that wrote them and use its bindings; the alias's
        // value then sees only its own parameters.
        auto nodes_of_args = all(args, path, bindings);
        auto params = listed(origin.attr("__type_params__"));
        Bindings pairs;
        // Pairs as many as there are on both sides. A parameter left without an argument is
        // reported as having no value if the body uses it.
        for (std::size_t i = 0; i < std::min(params.size(), nodes_of_args.size()); ++i)
            pairs.emplace_back(params[i], nodes_of_args[i]);
        nb::object value = origin.attr("__value__");
        return shared(origin, nodes_of_args, [&]() -> ir::Node { return kind::Link{compile(value, path, pairs)}; });
    }
    if (origin.is(in_.Annotated)) return annotated(a, args, path, bindings);

    // These compare by identity, so a subclass of int or str is not taken for its base and goes on
    // to the cases below.
    if (a.is_none() || a.is(in_.NoneType)) return push(kind::Native{ValueKind::Nil});
    if (a.is(in_.bool_)) return push(kind::Native{ValueKind::Bool});
    if (a.is(in_.int_)) return push(kind::Native{ValueKind::Int});
    if (a.is(in_.float_)) return push(kind::Native{ValueKind::Float});
    if (a.is(in_.str)) return push(kind::Native{ValueKind::Str});
    if (a.is(in_.bytes)) return push(kind::Native{ValueKind::Bin});
    if (a.is(in_.Never)) return push(kind::Never{});
    if (a.is(in_.datetime)) return push(kind::DateTime{});
    if (a.is(in_.date)) return push(kind::Date{});
    if (a.is(in_.time)) return push(kind::Time{});
    if (a.is(in_.timedelta)) return push(kind::TimeDelta{});
    if (a.is(in_.Decimal)) return push(kind::Decimal{});
    if (a.is(in_.UUID)) return push(kind::Uuid{});
    for (const auto& p : in_.paths)
        if (a.is(p)) return push(kind::Path{class_(a)});

    if (auto e = enumeration(a)) return *e;
    if (origin.is(in_.Literal)) return literal(a, args, path);
    if (origin.is(in_.UnionType) || origin.is(in_.Union)) return union_(a, path, bindings);
    if (auto c = container(origin, args, path, bindings)) return *c;
    // `Box` and `Box[int]` both lead to the class Box; only the argument nodes tell them apart.
    if (nb::object cls = dataclass_of(a); cls.is_valid()) {
        auto nodes_of_args = all(args, path, bindings);
        return shared(cls, nodes_of_args, [&]() -> ir::Node { return dataclass(cls, nodes_of_args, path); });
    }

    std::string name = naming::name(in_, a);
    auto instead = naming::replacement(in_, origin.is_none() ? a : nb::handle(origin), args);
    if (instead) error(path, fmt::format("{} is not supported; use {}", name, *instead));
    error(path, fmt::format("{} is not supported", name));
}

// Starts at 1 because args[0] of an Annotated is the type itself and the rest is its metadata.
std::vector<nb::object> Compiler::hatches(const std::vector<nb::object>& args) {
    std::vector<nb::object> out;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (instance(args[i], in_.Opaque)) out.push_back(args[i]);
    return out;
}

// Metadata other than Opaque is ignored. With an Opaque the type is only named, never compiled, so
// it may be one that would be refused on its own.
Index Compiler::annotated(nb::handle a, const std::vector<nb::object>& args, Path& path, const Bindings& bindings) {
    if (args.empty()) error(path, fmt::format("{} is not supported", naming::name(in_, a)));
    auto found = hatches(args);
    if (found.empty()) return compile(args[0], path, bindings);
    if (found.size() > 1) error(path, fmt::format("{} has more than one Opaque", naming::name(in_, a)));
    nb::object encode = found[0].attr("encode");
    nb::object decode = found[0].attr("decode");
    codecs.push_back({encode, decode});
    return push(kind::Opaque{naming::name(in_, args[0]), Index(codecs.size() - 1)});
}

Index Compiler::literal(nb::handle a, const std::vector<nb::object>& args, Path& path) {
    kind::Literal node;
    for (const auto& item : args) {
        // Has to come before the int test: bool is a subclass of int, and True would be stored as
        // 1.
        if (Py_TYPE(item.ptr()) == &PyBool_Type) {
            node.values.push_back({item.ptr() == Py_True});
        } else if (PyLong_Check(item.ptr())) {
            // -1 is both a value and the error signal, so PyErr_Occurred decides. An int outside
            // 64 bits leaves here as OverflowError.
            long long v = PyLong_AsLongLong(item.ptr());
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            node.values.push_back({std::int64_t(v)});
        } else if (PyUnicode_Check(item.ptr())) {
            Py_ssize_t n;
            // The explicit size keeps embedded NULs. A string with no UTF-8 form, such as a lone
            // surrogate, raises.
            const char* s = PyUnicode_AsUTF8AndSize(item.ptr(), &n);
            if (!s) throw nb::python_error();
            node.values.push_back({std::string(s, std::size_t(n))});
        } else {
            error(path,
                  fmt::format("{} is not supported; use literals of str, int or bool", naming::name(in_, a)));
        }
    }
    return push(std::move(node));
}

// Gives nothing when the origin is none of these or has the wrong number of arguments, and
// `compile` then tries the remaining cases.
std::optional<Index> Compiler::container(nb::handle origin, const std::vector<nb::object>& args, Path& path,
                                         const Bindings& bindings) {
    if (origin.is(in_.tuple)) {
        // `tuple[int, ...]` is a run of one element type; `tuple[int, str]` has a node for each
        // position, and `tuple[()]` has none.
        if (args.size() == 2 && args[1].is(in_.Ellipsis)) {
            Index e = compile(args[0], path, bindings);
            return push(kind::Items{kind::Items::Tuple, false, e});
        }
        return push(kind::Tuple{all(args, path, bindings)});
    }
    if (origin.is(in_.frozenset) && args.size() == 1) {
        Index e = compile(args[0], path, bindings);
        return push(kind::Items{kind::Items::Frozenset, canonical_, e});
    }
    if (origin.is(in_.Mapping) && args.size() == 2) {
        Index k = compile(args[0], path, bindings);
        Index v = compile(args[1], path, bindings);
        return push(kind::Mapping{canonical_, k, v});
    }
    if (origin.is(in_.ref) && args.size() == 1) {
        Index t = compile(args[0], path, bindings);
        // A dataclass that is already compiled gets its Tagged copy at once. The slot is empty
        // when the ref sits inside its own target, and holds a Link when the target is an alias;
        // those refs are left to `finish`.
        if (nodes[t]) {
            if (auto* d = std::get_if<kind::Dataclass>(&*nodes[t])) {
                kind::Tagged tagged;
                // Copied out before the push below, which may move the nodes and leave `d`
                // dangling.
                static_cast<kind::Record&>(tagged) = *d;
                return push(kind::Ref{push(std::move(tagged))});
            }
        }
        Index r = push(kind::Ref{t});
        refs_.push_back(r);
        return r;
    }
    return std::nullopt;
}

std::optional<Index> Compiler::enumeration(nb::handle a) {
    // Flags are left out because a value can combine members, such as A | B, and then has no
    // single member's name. An enum without members is refused too, below.
    if (!introspect::is_class(a) || !subclass(a, in_.Enum) || subclass(a, in_.Flag)) return std::nullopt;
    auto names = listed(a.attr("__members__"));
    if (names.empty()) return std::nullopt;
    std::vector<std::string> members;
    for (const auto& n : names) members.push_back(text(n));
    return shared(a, {}, [&]() -> ir::Node {
        std::string name = text(a.attr("__qualname__"));
        return kind::Enum{std::move(name), std::move(members), class_(a)};
    });
}

nb::object Compiler::dataclass_of(nb::handle a) {
    nb::object origin = in_.get_origin(a);
    nb::object candidate = origin.is_none() ? nb::borrow(a) : origin;
    if (!introspect::is_class(candidate)) return {};
    if (!truthy(in_.is_dataclass(candidate))) return {};
    return candidate;
}

ir::Node Compiler::dataclass(nb::handle cls, const std::vector<Index>& args, Path& path) {
    std::string qualname = text(cls.attr("__qualname__"));
    nb::object params = cls.attr("__dict__")["__dataclass_params__"];
    if (!truthy(params.attr("frozen")))
        error(path, fmt::format("{} is not supported; use @dataclass(frozen=True)", qualname));
    // At the root the path starts with the class's name; deeper down it continues the caller's. It
    // is a copy, so a throw between push_back and pop_back does not disturb the caller's path.
    Path base = path.empty() ? Path{qualname} : path;

    nb::dict hints;
    try {
        hints = in_.hints(cls);
    } catch (nb::python_error& e) {
        // NameError means an annotation refers to something undefined, which is reported as a
        // schema error; other exceptions go through unchanged.
        if (!e.matches(PyExc_NameError)) throw;
        error(base, nb::cast<std::string>(nb::str(e.value())));
    }

    Bindings bindings;
    auto own = listed(cls.attr("__type_params__"));
    // The class's own parameters are bound first, because `inherited` compiles the bases'
    // arguments in terms of them.
    for (std::size_t i = 0; i < std::min(own.size(), args.size()); ++i) bindings.emplace_back(own[i], args[i]);
    inherited(cls, base, bindings);

    auto infos = in_.dataclass_fields(cls);
    kind::Dataclass node;
    node.name = qualname;
    Construct construct;
    for (auto& info : infos) {
        PyObject* hint = PyDict_GetItemString(hints.ptr(), info.name.c_str());
        if (!hint) error(base, fmt::format("{}.{} has no annotation", qualname, info.name));
        if (!info.init)
            error(base, fmt::format("{}.{} is not supported: a field with init=False could not be given its "
                                    "value when read back",
                                    qualname, info.name));
        base.push_back(info.name);
        // Field types are compiled with the class's bindings, not the caller's. `fields`,
        // `defaults` and `factories` are filled in step, so one position refers to the same field
        // in all three.
        Index n = compile(hint, base, bindings);
        base.pop_back();
        node.fields.push_back({info.name, n, info.required});
        construct.defaults.push_back(info.default_);
        construct.factories.push_back(info.factory);
    }
    construct.plain = plain_fields(cls, infos);
    // `__dataclass_fields__` also lists ClassVar and InitVar entries; if the counts differ, the
    // class is not built directly.
    construct.direct = direct_build(cls, params) &&
                       nb::len(nb::object(cls.attr("__dataclass_fields__"))) == infos.size();
    node.class_ = class_(cls, std::move(construct));
    return node;
}

// Binds the parameters of generic bases, whose annotations appear among the hints. For `class
// A[T]`, `class B[U](A[U])` and `B[int]`, U is already bound to the int node, so compiling A's
// argument U gives that same node for T. The recursion then does the same for A's own bases.
void Compiler::inherited(nb::handle cls, Path& path, Bindings& bindings) {
    // Read from the class's own dict: ordinary attribute lookup could return an ancestor's
    // `__orig_bases__`. Without one, the plain bases are walked.
    nb::object bases = cls.attr("__dict__").attr("get")("__orig_bases__");
    if (bases.is_none()) bases = cls.attr("__bases__");
    for (nb::handle r : bases) {
        nb::object origin = in_.get_origin(r);
        nb::object b = origin.is_none() ? nb::borrow(r) : origin;
        if (!introspect::is_class(b)) continue;
        if (!origin.is_none()) {
            auto params = listed(b.attr("__type_params__"));
            auto rargs = in_.args(r);
            for (std::size_t i = 0; i < std::min(params.size(), rargs.size()); ++i) {
                Index n = compile(rargs[i], path, bindings);
                bindings.emplace_back(params[i], n);
            }
        }
        inherited(b, path, bindings);
    }
}

// Strips Annotated layers that carry no Opaque, so that a union inside is seen as one. A layer
// with an Opaque stays whole, since `compile` needs it to find the codec.
nb::object Compiler::bare(nb::handle a) {
    nb::object origin = in_.get_origin(a);
    if (origin.is(in_.Annotated)) {
        auto args = in_.args(a);
        if (!args.empty() && hatches(args).empty()) return bare(args[0]);
    }
    return nb::borrow(a);
}

// Flattens nested unions and unsubscripted aliases into `out`, in order: with `type A = int |
// str`, `A | None` gives int, str and None.
void Compiler::alternatives(nb::handle u, Path& path, std::vector<nb::object>& out,
                            std::vector<nb::object>& expanding) {
    for (const auto& m : in_.args(u)) {
        nb::object b = bare(m);
        bool expanded = false;
        if (instance(b, in_.TypeAliasType)) {
            // An alias that is still being expanded has come up again, as in `type A = A | int`,
            // and flattening it would never end.
            for (const auto& e : expanding)
                if (e.is(b)) error(path, ir::recursive_text);
            expanding.push_back(b);
            expanded = true;
            b = b.attr("__value__");
        }
        nb::object origin = in_.get_origin(b);
        if (origin.is(in_.UnionType) || origin.is(in_.Union)) {
            alternatives(b, path, out, expanding);
        } else {
            out.push_back(b);
        }
        // Only aliases on the current way down count as recursion; the same alias may appear again
        // beside this one.
        if (expanded) expanding.pop_back();
    }
}

// Collects, as a bit mask, the msgpack kinds a node may be written as. A node already visited adds
// 0, which ends cycles and loses nothing, as its bits were counted at the first visit. A slot
// still being filled adds 0 as well.
std::uint8_t Compiler::kinds_seen(Index n, std::vector<Index>& visited) const {
    for (Index v : visited)
        if (v == n) return 0;
    visited.push_back(n);
    if (!nodes[n]) return 0;
    return ir::written(*nodes[n], [&](Index a) { return kinds_seen(a, visited); });
}

// Dataclasses are told apart by qualified name, the other alternatives by the kinds they are
// written as. `plain` runs parallel to `node.alternatives` and holds the annotations for the
// messages.
Index Compiler::union_(nb::handle u, Path& path, const Bindings& bindings) {
    std::string name = naming::name(in_, u);
    std::vector<nb::object> alts, expanding;
    alternatives(u, path, alts, expanding);
    kind::Union node;
    std::vector<nb::object> plain;
    for (const auto& b : alts) {
        Index n = compile(b, path, bindings);
        if (nb::object cls = dataclass_of(b); cls.is_valid()) {
            std::string qualname = text(cls.attr("__qualname__"));
            // Arguments are not part of the name, so `Box[int] | Box[str]` is refused here as
            // well.
            for (const auto& [q, _] : node.dataclasses)
                if (q == qualname)
                    error(path, fmt::format("{} is ambiguous: two dataclasses named {}", name, qualname));
            node.dataclasses.emplace_back(qualname, n);
            continue;
        }
        std::uint8_t kinds = kinds_seen(n);
        for (std::size_t i = 0; i < node.alternatives.size(); ++i) {
            // One shared bit is enough: masks of Nil|Str and Str meet in Str, and a reader could
            // not choose between them.
            if (kinds_seen(node.alternatives[i]) & kinds)
                error(path, fmt::format("{} is ambiguous: {} and {} have the same structure", name,
                                        naming::name(in_, plain[i]), naming::name(in_, b)));
        }
        node.alternatives.push_back(n);
        plain.push_back(b);
    }
    // Checked after the loop because a dataclass may come before or after the alternative it
    // collides with.
    if (!node.dataclasses.empty()) {
        for (std::size_t i = 0; i < node.alternatives.size(); ++i)
            if (kinds_seen(node.alternatives[i]) & bit(ValueKind::Array))
                error(path, fmt::format("{} is ambiguous: {} and the dataclasses have the same structure", name,
                                        naming::name(in_, plain[i])));
    }
    return push(std::move(node));
}

// Completes the refs that `compile` put off. Each is followed through its aliases, and if it ends
// at a dataclass, the ref is pointed at a new Tagged copy; refs to anything else keep their
// target.
void Compiler::finish() {
    for (Index r : refs_) {
        Index t = std::get<kind::Ref>(*nodes[r]).node;
        // Aliases can form a ring: `type A = B` and `type B = A` become two Links to each other.
        // The hop limit ends the walk, and as `t` is then still a Link, the ref is left alone.
        for (std::size_t hops = 0; hops <= nodes.size() && nodes[t]; ++hops) {
            auto* link = std::get_if<kind::Link>(&*nodes[t]);
            if (!link) break;
            t = link->node;
        }
        if (!nodes[t]) continue;
        if (auto* d = std::get_if<kind::Dataclass>(&*nodes[t])) {
            kind::Tagged tagged;
            static_cast<kind::Record&>(tagged) = *d;
            Index copy = push(std::move(tagged));
            // The ref is looked up again by index, since the push may have moved the nodes.
            std::get<kind::Ref>(*nodes[r]).node = copy;
        }
    }
}

}  // namespace tavox::py::schema::compile

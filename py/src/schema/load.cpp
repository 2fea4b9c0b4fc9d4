/*
 * Turns msgpack bytes into Python objects by walking a schema's tree alongside the input. read
 * looks at the next marker, works out the wire kind and hands over to the reader for the node's
 * kind, which consumes the value and calls read again for nested nodes. Records go through fields,
 * which collects values into slots, and then build, which makes the object. The readers share one
 * input position, one depth count and one failure: a reader that refuses a value records why and
 * returns null, and its callers release what they hold and pass the null up.
 */
#include "schema/load.hpp"

#include <array>
#include <bit>
#include <cstring>

#include <tavox/core/broken.hpp>

#include "refs.hpp"
#include "schema/dump.hpp"

namespace tavox::py::schema::load {

namespace kind = ir::kind;
namespace mp = core::schema::msgpack;
using mp::ValueKind;

namespace {

// Indexed by the enum's value, so the table must keep the order of ValueKind. These are the Python
// names of the kinds; the two tables below say none and map where this one says NoneType and dict.
const char* kind_name(ValueKind k) {
    static const char* names[] = {"NoneType", "bool", "int", "float", "str", "bytes", "list", "dict"};
    return names[unsigned(k)];
}

const char* union_name(ValueKind k) {
    static const char* names[] = {"none", "bool", "int", "float", "str", "bytes", "list", "map"};
    return names[unsigned(k)];
}

const char* native_name(ValueKind k) {
    static const char* names[] = {"none", "bool", "int", "float", "str", "bytes", "list", "map"};
    return names[unsigned(k)];
}

// Returns a new reference, or null with a Python exception set when the bytes are not valid UTF-8,
// as a null error mode means strict decoding.
PyObject* text(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr); }

PyObject* int_object(const mp::Int& v) {
    // Values from 2^63 to 2^64 - 1 exist only in the unsigned form, so each form has its own
    // conversion and the whole range of both arrives exactly.
    if (auto* u = std::get_if<mp::Unsigned>(&v)) return PyLong_FromUnsignedLongLong(u->value);
    return PyLong_FromLongLong(std::get<mp::Signed>(v).value);
}

bool fits_signed(const mp::Int& v, std::int64_t& out) {
    if (auto* u = std::get_if<mp::Unsigned>(&v)) {
        // 9223372036854775807 passes and 9223372036854775808 does not. On false, out is left
        // unset, so callers must test the result before they use it.
        if (u->value > std::uint64_t(INT64_MAX)) return false;
        out = std::int64_t(u->value);
        return true;
    }
    out = std::get<mp::Signed>(v).value;
    return true;
}


}  // namespace

PyObject* Loader::wrong(std::string_view expected, Kind found) { return wrong(expected, kind_name(found)); }

PyObject* Loader::wrong(std::string_view expected, std::string_view found) {
    return fail(Failure::schema(core::schema::error::SchemaError::mismatch(expected, found).message));
}

// Reads one value for node n and returns a new reference, or null after a failure. The marker is
// only peeked at, because the reader of the node's kind needs to see it again.
PyObject* Loader::read(Index n) {
    // The level is held for the whole call, so nested reads count on top of it. The check comes
    // before any input is touched.
    const nesting::Level level(depth_);
    if (level.too_deep()) return python();
    if (reader.at_end()) return malformed(mp::Malformed::end());
    const auto marked = mp::kind_of(reader.peek());
    if (!marked) return malformed(mp::Malformed::marker(reader.peek()));
    const Kind found = *marked;
    const ir::Node& node = schema_.tree.nodes[n];
    static_assert(node_kinds == 20, "each kind has its case below");
    switch (node.index()) {
        case index_of<kind::Never>:
            return fail(Failure::schema(fmt::format("no value is expected, got {}", kind_name(found))));
        case index_of<kind::Native>: return native(as<kind::Native>(node).kind, found);
        case index_of<kind::Literal>: return literal(n, found);
        case index_of<kind::DateTime>: return date_time(found);
        case index_of<kind::Date>: return date(found);
        case index_of<kind::Time>: return time(found);
        case index_of<kind::TimeDelta>: return time_delta(found);
        case index_of<kind::Decimal>: return decimal(found);
        case index_of<kind::Uuid>: return uuid(found);
        case index_of<kind::Path>: return path(as<kind::Path>(node), found);
        case index_of<kind::Enum>: return enum_(n, as<kind::Enum>(node), found);
        case index_of<kind::Opaque>: return opaque(as<kind::Opaque>(node), found);
        case index_of<kind::Items>: return items(as<kind::Items>(node), found);
        case index_of<kind::Tuple>: return tuple(as<kind::Tuple>(node), found);
        case index_of<kind::Mapping>: return mapping(as<kind::Mapping>(node), found);
        case index_of<kind::Dataclass>: return dataclass(n, as<kind::Dataclass>(node), found);
        case index_of<kind::Tagged>: return tagged(n, as<kind::Tagged>(node), found);
        case index_of<kind::Union>: return union_(as<kind::Union>(node), found);
        case index_of<kind::Ref>: return ref(as<kind::Ref>(node), found);
        // A link consumes no input: the node it names is read from the same position, but the call
        // passes the depth check once more.
        case index_of<kind::Link>: return read(as<kind::Link>(node).node);
    }
    // Reached only if a node's index has no case above. The assertion on the number of kinds makes
    // adding one a compile error until this switch is looked at again.
    core::broken::invariant("a schema node is of a kind the reader knows");
}

// The reader of each kind, in the order of the kinds; the writer's stand in
// the same order.

PyObject* Loader::native(ValueKind want, Kind found) {
    // The wire kind selects the case and want decides whether it is accepted. Widening goes one
    // way: a bool serves for int and float and an int for float, but a float is refused for an
    // int. A break leads to the mismatch at the end, with the value still unread.
    switch (found) {
        case Kind::Nil:
            if (want != Kind::Nil) break;
            reader.take(1);
            return Py_NewRef(Py_None);
        case Kind::Bool:
            if (want != Kind::Bool && want != Kind::Int && want != Kind::Float) break;
            {
                bool b = reader.take(1)[0] == mp::true_byte;
                if (want == Kind::Float) return PyFloat_FromDouble(b ? 1.0 : 0.0);
                // For an int node the result is True or False itself and not 1 or 0, which Python
                // accepts because bool is a subclass of int.
                return Py_NewRef(b ? Py_True : Py_False);
            }
        case Kind::Int: {
            if (want != Kind::Int && want != Kind::Float) break;
            auto v = reader.read_int();
            if (!v) return malformed(v.error());
            if (want == Kind::Int) return int_object(*v);
            // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes
            // 9007199254740992.0.
            if (auto* u = std::get_if<mp::Unsigned>(&*v)) return PyFloat_FromDouble(double(u->value));
            return PyFloat_FromDouble(double(std::get<mp::Signed>(*v).value));
        }
        case Kind::Float:
            if (want != Kind::Float) break;
            return float_();
        case Kind::Str: {
            if (want != Kind::Str) break;
            auto s = reader.read_str();
            if (!s) return malformed(s.error());
            return made(text(*s));
        }
        case Kind::Bin: {
            if (want != Kind::Bin) break;
            auto b = reader.read_bin();
            if (!b) return malformed(b.error());
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), Py_ssize_t(b->size()));
        }
        default: break;
    }
    return wrong(native_name(want), found);
}

PyObject* Loader::literal(Index n, Kind found) {
    const auto& lit = as<kind::Literal>(schema_.tree.nodes[n]);
    // Runs parallel to lit.values: the literal matched at index i is returned as the object at
    // index i.
    const auto& objects = schema_.aux[n].literals;
    std::string shown;
    if (found == Kind::Bool) {
        bool b = reader.take(1)[0] == mp::true_byte;
        // Literals are matched by type as well as value, so a wire true matches a literal True but
        // not a literal 1, although Python holds the two equal.
        for (std::size_t i = 0; i < lit.values.size(); ++i)
            if (auto* c = std::get_if<bool>(&lit.values[i].value); c && *c == b)
                return Py_NewRef(objects[i].ptr());
        shown = b ? "True" : "False";
    } else if (found == Kind::Int) {
        auto v = reader.read_int();
        if (!v) return malformed(v.error());
        std::int64_t x;
        if (fits_signed(*v, x)) {
            for (std::size_t i = 0; i < lit.values.size(); ++i)
                if (auto* c = std::get_if<std::int64_t>(&lit.values[i].value); c && *c == x)
                    return Py_NewRef(objects[i].ptr());
            shown = std::to_string(x);
        } else {
            // No literal is held as more than a signed 64-bit integer, so a larger one cannot
            // match and the message gives only its kind.
            shown = kind_name(found);
        }
    } else if (found == Kind::Str) {
        auto s = reader.read_str();
        if (!s) return malformed(s.error());
        for (std::size_t i = 0; i < lit.values.size(); ++i)
            if (auto* c = std::get_if<std::string>(&lit.values[i].value); c && *c == *s)
                return Py_NewRef(objects[i].ptr());
        PyObject* o = text(*s);
        if (!o) return python();
        // The message shows the repr, so a refused string appears in quotes and can be told from a
        // refused number: '1' against 1.
        PyObject* r = PyObject_Repr(o);
        Py_DECREF(o);
        if (!r) return python();
        shown = nb::cast<std::string>(nb::handle(r));
        Py_DECREF(r);
    } else {
        // No literal is looked for among the other kinds. The value is skipped whole, which also
        // finds out whether it is malformed before the mismatch is reported.
        auto skipped = reader.skip();
        if (!skipped) return malformed(skipped.error());
        shown = kind_name(found);
    }
    return fail(Failure::schema(fmt::format("expected one of {}, got {}", schema_.aux[n].literals_repr, shown)));
}

PyObject* Loader::date_time(Kind found) { return zoned("datetime", found, &values::Values::moment); }

PyObject* Loader::date(Kind found) { return counted("date", found, &values::Values::day); }

PyObject* Loader::time(Kind found) { return zoned("time", found, &values::Values::clock); }

PyObject* Loader::time_delta(Kind found) { return counted("timedelta", found, &values::Values::duration); }

PyObject* Loader::decimal(Kind found) {
    if (found != Kind::Str) return wrong("Decimal", found);
    auto s = reader.read_str();
    if (!s) return malformed(s.error());
    PyObject* t = text(*s);
    if (!t) return python();
    PyObject* out = PyObject_CallOneArg(schema_.values.Decimal.ptr(), t);
    Py_DECREF(t);
    if (out) return out;
    // Decimal raises InvalidOperation, an ArithmeticError, for text that is no number, such as
    // "abc". That is the input's fault and becomes a schema mismatch; another exception is passed
    // on as a Python failure.
    if (PyErr_ExceptionMatches(PyExc_ArithmeticError)) {
        PyErr_Clear();
        return wrong("Decimal", "str");
    }
    return python();
}

PyObject* Loader::uuid(Kind found) {
    if (found != Kind::Bin) return wrong("UUID", found);
    auto b = reader.read_bin();
    if (!b) return malformed(b.error());
    if (b->size() != 16) return wrong("UUID", "bytes");
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), 16);
    if (!raw) return python();
    PyObject* args = PyTuple_New(0);
    // UUID takes the raw bytes by keyword, as its first positional parameter is the hex string.
    // The N format gives the reference to raw away to the dictionary, so raw must not be released
    // here.
    PyObject* kwargs = Py_BuildValue("{s:N}", "bytes", raw);
    PyObject* out = kwargs ? PyObject_Call(schema_.values.UUID.ptr(), args, kwargs) : nullptr;
    Py_DECREF(args);
    Py_XDECREF(kwargs);
    return made(out);
}

PyObject* Loader::path(const kind::Path& node, Kind found) {
    const auto& cls = schema_.classes[node.class_];
    if (found != Kind::Str) return wrong(nb::cast<std::string>(cls.attr("__qualname__")), found);
    auto s = reader.read_str();
    if (!s) return malformed(s.error());
    PyObject* t = text(*s);
    if (!t) return python();
    PyObject* out = PyObject_CallOneArg(cls.ptr(), t);
    Py_DECREF(t);
    return made(out);
}

PyObject* Loader::enum_(Index n, const kind::Enum& node, Kind found) {
    if (found != Kind::Str) return wrong(node.name, found);
    auto s = reader.read_str();
    if (!s) return malformed(s.error());
    PyObject* t = text(*s);
    if (!t) return python();
    // The lookup returns a borrowed reference, hence the new one taken below. Null means either
    // that the key is absent or that the lookup raised, and PyErr_Occurred tells the two apart.
    PyObject* member = PyDict_GetItemWithError(schema_.aux[n].members.ptr(), t);
    Py_DECREF(t);
    if (member) return Py_NewRef(member);
    if (PyErr_Occurred()) return python();
    return fail(Failure::schema(fmt::format("{} has no member {}", node.name, *s)));
}

PyObject* Loader::opaque(const kind::Opaque& node, Kind found) {
    if (found != Kind::Bin) return wrong(node.name, found);
    auto b = reader.read_bin();
    if (!b) return malformed(b.error());
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), Py_ssize_t(b->size()));
    if (!raw) return python();
    // The codec's decode gets a bytes object with the payload, and what it returns becomes the
    // value.
    PyObject* out = PyObject_CallOneArg(schema_.codecs[node.codec].decode.ptr(), raw);
    Py_DECREF(raw);
    return made(out);
}

PyObject* Loader::items(const kind::Items& node, Kind found) {
    bool tuple = node.which == kind::Items::Tuple;
    if (found != Kind::Array) return wrong(tuple ? "tuple" : "frozenset", found);
    auto len = reader.read_array_len();
    if (!len) return malformed(len.error());
    // The tuple is made at its full length and filled in place. If an element fails, the places
    // not yet filled are null, which releasing a tuple allows for.
    PyObject* out = tuple ? PyTuple_New(Py_ssize_t(*len)) : PyFrozenSet_New(nullptr);
    if (!out) return python();
    for (std::uint32_t i = 0; i < *len; ++i) {
        PyObject* e = read(node.element);
        if (!e) {
            Py_DECREF(out);
            return nullptr;
        }
        if (tuple) {
            // Takes over the reference to e, so there is no release in this branch. PySet_Add
            // takes a reference of its own, so the other branch must drop e.
            PyTuple_SET_ITEM(out, Py_ssize_t(i), e);
        } else {
            // A frozenset may be added to only while no other code has seen it, as here. Equal
            // elements collapse, so [1, 1, 2] gives two members, and an unhashable element raises.
            int r = PySet_Add(out, e);
            Py_DECREF(e);
            if (r < 0) {
                Py_DECREF(out);
                return python();
            }
        }
    }
    return out;
}

PyObject* Loader::tuple(const kind::Tuple& node, Kind found) {
    std::string name = fmt::format("tuple of {}", node.elements.size());
    if (found != Kind::Array) return wrong(name, found);
    auto len = reader.read_array_len();
    if (!len) return malformed(len.error());
    // The length must match exactly and is tested before an element is read: three items for a
    // tuple of 2 are refused at once. The loop can then index node.elements by position.
    if (*len != node.elements.size()) return wrong(name, "list");
    PyObject* out = PyTuple_New(Py_ssize_t(*len));
    if (!out) return python();
    for (std::size_t i = 0; i < node.elements.size(); ++i) {
        PyObject* e = read(node.elements[i]);
        if (!e) {
            Py_DECREF(out);
            return nullptr;
        }
        PyTuple_SET_ITEM(out, Py_ssize_t(i), e);
    }
    return out;
}

// A mapping travels as an array of [key, value] pairs and not as a msgpack map. Pairs are inserted
// in wire order, and when a key comes twice the later value wins.
PyObject* Loader::mapping(const kind::Mapping& node, Kind found) {
    if (found != Kind::Array) return wrong("Mapping", found);
    auto len = reader.read_array_len();
    if (!len) return malformed(len.error());
    PyObject* out = PyDict_New();
    if (!out) return python();
    for (std::uint32_t i = 0; i < *len; ++i) {
        if (!pair_opened()) {
            Py_DECREF(out);
            return nullptr;
        }
        PyObject* key = read(node.key);
        if (!key) {
            Py_DECREF(out);
            return nullptr;
        }
        PyObject* value = read(node.value);
        if (!value) {
            Py_DECREF(key);
            Py_DECREF(out);
            return nullptr;
        }
        // The dictionary takes its own references, so key and value are released whether or not
        // the insert worked. An unhashable key fails here.
        int r = PyDict_SetItem(out, key, value);
        Py_DECREF(key);
        Py_DECREF(value);
        if (r < 0) {
            Py_DECREF(out);
            return python();
        }
    }
    return out;
}

PyObject* Loader::dataclass(Index n, const kind::Dataclass& node, Kind found) {
    if (found != Kind::Map) return wrong(node.name, found);
    return fields(n);
}

// The wire form is [name, map]. When tag reports a match the reader already stands on the map,
// which is where fields has to start.
PyObject* Loader::tagged(Index n, const kind::Tagged& node, Kind found) {
    std::string_view t;
    int r = tag(found, t);
    if (r < 0) return nullptr;
    if (r == 0 || t != node.name) return wrong(node.name, found);
    return fields(n);
}

PyObject* Loader::union_(const kind::Union& node, Kind found) {
    // Tagged values are tried first. A two-item array of a string and a map is taken for a
    // dataclass here, and an unknown name fails at once without trying the alternatives below. Any
    // other value was rewound by tag and goes on to them.
    if (!node.dataclasses.empty()) {
        std::string_view t;
        int r = tag(found, t);
        if (r < 0) return nullptr;
        if (r == 1) {
            for (const auto& [q, d] : node.dataclasses)
                if (q == t && std::holds_alternative<kind::Dataclass>(schema_.tree.nodes[d])) return fields(d);
            return fail(Failure::schema(fmt::format("unknown alternative {}", t)));
        }
    }
    // The choice rests on the wire kind alone: the first alternative whose mask has the bit is
    // read, and if it fails the later ones are not tried. The order of alternatives therefore
    // matters when two of them accept the same kind.
    for (Index a : node.alternatives)
        if (schema_.tree.masks[a] & mp::bit(found)) return read(a);
    // A ref to nobody is written as nil, which no ref's kinds hold.
    if (found == Kind::Nil) {
        for (Index a : node.alternatives)
            if (std::holds_alternative<kind::Ref>(schema_.tree.nodes[a])) return read(a);
    }
    return fail(Failure::schema(fmt::format("{} is not an alternative of the union", union_name(found))));
}

// Three forms are accepted: nil, which leaves the target as constructed, ["e", actor, key] and
// ["r", address or nil, incarnation, id]. The length is checked together with the tag, so the
// target readers can rely on their items being in the array.
PyObject* Loader::ref(const kind::Ref& node, Kind found) {
    refs::Ref ref;
    ref.messages = node.node;
    if (found == Kind::Nil) {
        reader.take(1);
    } else if (found == Kind::Array) {
        auto len = reader.read_array_len();
        if (!len) return malformed(len.error());
        // An empty array has to be refused before the tag is read, or read_str would take the
        // value that follows the array.
        if (*len == 0) return wrong("ref", "list");
        auto t = reader.read_str();
        if (!t) return malformed(t.error());
        if (*t == "e" && *len == 3) {
            auto entity = entity_target();
            if (!entity) return nullptr;
            ref.target = std::move(*entity);
        } else if (*t == "r" && *len == 4) {
            auto reply = reply_target();
            if (!reply) return nullptr;
            ref.target = std::move(*reply);
        } else {
            return wrong("ref", "list");
        }
    } else {
        return wrong("ref", found);
    }
    // The ref takes its own reference to self_, so that object lives at least as long as the ref
    // does.
    ref.schema = nb::borrow(self_);
    ref.node = node_;
    return made(refs::make(std::move(ref)));
}

// The parts the readers of several kinds share.

PyObject* Loader::float_() {
    std::uint8_t b = reader.peek();
    // Marker 0xca carries four bytes and the other float marker, 0xcb, carries eight.
    std::size_t n = b == 0xca ? 4 : 8;
    // Marker and payload are checked together, 5 or 9 bytes, before the marker is consumed.
    if (reader.left() < n + 1) return malformed(mp::Malformed::end());
    reader.take(1);
    auto bits = reader.field(n);
    if (!bits) return malformed(bits.error());
    // The four bytes are first read as a float and then widened, which is exact; taking them for
    // the bits of a double would give another number.
    if (n == 4) return PyFloat_FromDouble(double(std::bit_cast<float>(std::uint32_t(*bits))));
    return PyFloat_FromDouble(std::bit_cast<double>(*bits));
}

// Shared by the kinds that travel as one integer. make is the member of values that builds the
// object, and it takes a signed 64-bit count, so a larger unsigned number is refused first.
PyObject* Loader::counted(std::string_view name, Kind found, Counted make) {
    if (found != Kind::Int) return wrong(name, found);
    auto v = reader.read_int();
    if (!v) return malformed(v.error());
    std::int64_t n;
    if (!fits_signed(*v, n)) return wrong(name, "int");
    return made((schema_.values.*make)(n));
}

// Shared by datetime and time, which travel as [microseconds, offset in seconds]. Both items must
// be integers that fit 64 signed bits; any other array falls through to the end.
PyObject* Loader::zoned(std::string_view name, Kind found, Zoned make) {
    if (found != Kind::Array) return wrong(name, found);
    std::size_t start = reader.pos();
    auto n = reader.read_array_len();
    if (!n) return malformed(n.error());
    if (*n == 2) {
        auto k1 = reader.kind();
        if (k1 && *k1 == Kind::Int) {
            auto x = reader.read_int();
            if (!x) return malformed(x.error());
            auto k2 = reader.kind();
            if (k2 && *k2 == Kind::Int) {
                auto y = reader.read_int();
                if (!y) return malformed(y.error());
                std::int64_t microseconds, offset;
                if (fits_signed(*x, microseconds) && fits_signed(*y, offset)) {
                    auto seconds = std::int32_t(std::uint32_t(std::uint64_t(offset)));
                    return made((schema_.values.*make)(microseconds, seconds));
                }
            }
        }
    }
    // Some of the array may have been read by now, so the reader goes back to its start and skips
    // it as a whole. Bytes that are malformed further in are thus reported as malformed and not as
    // a mismatch.
    reader.seek(start);
    if (auto s = reader.skip(); !s) return malformed(s.error());
    return wrong(name, "list");
}

// On true the header of a two-item array is consumed and the reader stands on the key. On false
// the failure is set; the null that malformed and wrong return is of no use here and is dropped.
bool Loader::pair_opened() {
    if (auto k = reader.kind(); !k) {
        malformed(k.error());
    } else if (*k != Kind::Array) {
        wrong("pair", *k);
    } else if (auto two = reader.read_array_len(); !two) {
        malformed(two.error());
    } else if (*two != 2) {
        wrong("pair", "list");
    } else {
        return true;
    }
    return false;
}

std::optional<core::node::Entity> Loader::entity_target() {
    auto actor = reader.read_str();
    // The comma runs malformed for its effect on the failure and then returns the empty optional,
    // which tells the caller to return null without setting a failure of its own.
    if (!actor) return malformed(actor.error()), std::nullopt;
    auto key = reader.read_str();
    if (!key) return malformed(key.error()), std::nullopt;
    return core::node::Entity{std::string(*actor), std::string(*key)};
}

// Reads the three items after the tag in wire order: address, incarnation, id. A nil address
// leaves the field as constructed.
std::optional<core::node::Reply> Loader::reply_target() {
    core::node::Reply out;
    auto k = reader.kind();
    if (!k) return malformed(k.error()), std::nullopt;
    if (*k == Kind::Nil) {
        reader.take(1);
    } else if (*k == Kind::Str) {
        auto a = reader.read_str();
        if (!a) return malformed(a.error()), std::nullopt;
        out.node.address = std::string(*a);
    } else {
        return wrong("ref", "list"), std::nullopt;
    }
    auto inc = reader.read_bin();
    if (!inc) return malformed(inc.error()), std::nullopt;
    // The size must be tested before the copy below, which always moves 16 bytes.
    if (inc->size() != 16) return wrong("ref", "list"), std::nullopt;
    std::memcpy(out.node.incarnation.data(), inc->data(), 16);
    auto id = reader.read_int();
    if (!id) return malformed(id.error()), std::nullopt;
    if (!fits_signed(*id, out.id)) return wrong("ref", "list"), std::nullopt;
    return out;
}

// Reads a map into one slot per field and leaves the object to build. Node n must be a Dataclass
// or a Tagged, since one of the two is assumed without a further check. A slot that stays null
// marks a field the input did not have.
PyObject* Loader::fields(Index n) {
    const ir::Node& node = schema_.tree.nodes[n];
    const kind::Record& record = std::holds_alternative<kind::Dataclass>(node)
                                     ? static_cast<const kind::Record&>(*std::get_if<kind::Dataclass>(&node))
                                     : static_cast<const kind::Record&>(*std::get_if<kind::Tagged>(&node));
    auto len = reader.read_map_len();
    if (!len) return malformed(len.error());
    const std::size_t count = record.fields.size();
    Slots slots(count);
    auto drop = [&] {
        for (auto* s : slots) Py_XDECREF(s);
    };
    std::size_t hint = 0;
    for (std::uint32_t e = 0; e < *len; ++e) {
        auto key = reader.read_str();
        if (!key) {
            drop();
            return malformed(key.error());
        }
        std::size_t found = count;
        for (std::size_t j = 0; j < count; ++j) {
            // The search starts after the last field found, so keys in declaration order match on
            // the first comparison. With three fields and a hint of 2, the key of field 0 is found
            // on the second try, as (2 + 1) % 3 is 0. The remainder also brings a hint equal to
            // count back to 0.
            std::size_t i = (hint + j) % count;
            if (record.fields[i].name == *key) {
                found = i;
                break;
            }
        }
        if (found == count) {
            // A key that no field has is not an error: its value is skipped and reading goes on.
            if (auto s = reader.skip(); !s) {
                drop();
                return malformed(s.error());
            }
            continue;
        }
        hint = found + 1;
        PyObject* value = read(record.fields[found].node);
        if (!value) {
            drop();
            // Each enclosing record puts its key in front as the failure travels up, so a fault in
            // field b of a record held in field a reads "a: b: message". Only schema failures get
            // the prefix.
            failure = std::move(failure).under(*key);
            return nullptr;
        }
        // A key that comes twice replaces the earlier value, whose reference has to be released
        // first.
        Py_XDECREF(slots[found]);
        slots[found] = value;
    }
    return build(n, slots);
}

// Takes over the references in slots and leaves none behind on any way out, so fields must not
// release them after this call. Clearing instead of only releasing lets drop run when some slots
// are already spent.
PyObject* Loader::build(Index n, Slots& slots) {
    const ir::Node& node = schema_.tree.nodes[n];
    const kind::Record& record = std::holds_alternative<kind::Dataclass>(node)
                                     ? static_cast<const kind::Record&>(*std::get_if<kind::Dataclass>(&node))
                                     : static_cast<const kind::Record&>(*std::get_if<kind::Tagged>(&node));
    const auto& names = schema_.aux[n].names;
    const auto& construct = schema_.constructs[record.class_];
    auto drop = [&] {
        for (auto*& s : slots) Py_CLEAR(s);
    };
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Checked before anything is created. Past this point an empty slot belongs to an optional
        // field.
        if (!slots[i] && record.fields[i].required) {
            drop();
            return fail(Failure::schema(fmt::format("{}.{} is missing", record.name, record.fields[i].name)));
        }
    }
    PyObject* cls = schema_.classes[record.class_].ptr();
    if (construct.direct) {
        // What the generated __init__ does, without the call.
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        PyObject* empty = PyTuple_New(0);
        // tp_new makes the instance without running __init__, so the loop below has to set each
        // field itself.
        PyObject* obj = empty ? type->tp_new(type, empty, nullptr) : nullptr;
        Py_XDECREF(empty);
        if (!obj) {
            drop();
            return python();
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            PyObject* value = slots[i];
            // The reference moves to value. With the slot nulled, a later drop cannot release it a
            // second time.
            slots[i] = nullptr;
            if (!value) {
                // A plain default is one object shared by the instances. A factory is called anew
                // each time, so two records without the field get separate lists, for example.
                if (construct.defaults[i].is_valid()) {
                    value = Py_NewRef(construct.defaults[i].ptr());
                } else {
                    value = PyObject_CallNoArgs(construct.factories[i].ptr());
                    if (!value) {
                        Py_DECREF(obj);
                        drop();
                        return python();
                    }
                }
            }
            // The generic setter goes past a __setattr__ defined by the class. A frozen dataclass
            // has one that raises, and an ordinary attribute assignment would fail on it.
            int r = PyObject_GenericSetAttr(obj, names[i].ptr(), value);
            Py_DECREF(value);
            if (r < 0) {
                Py_DECREF(obj);
                drop();
                return python();
            }
        }
        return obj;
    }
    PyObject* kwargs = PyDict_New();
    if (!kwargs) {
        drop();
        return python();
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Fields the input lacked are left out of the keywords, so the class's own __init__
        // supplies their defaults.
        if (!slots[i]) continue;
        int r = PyDict_SetItem(kwargs, names[i].ptr(), slots[i]);
        // The dictionary holds its own reference by now. After the loop the slots are all null,
        // which is why the call below needs no drop.
        Py_CLEAR(slots[i]);
        if (r < 0) {
            Py_DECREF(kwargs);
            drop();
            return python();
        }
    }
    PyObject* empty = PyTuple_New(0);
    PyObject* out = empty ? PyObject_Call(cls, empty, kwargs) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(kwargs);
    return made(out);
}

// Looks for [string, map]. 1 means out holds the string and the reader stands on the unread map; 0
// means the value has another shape and the reader is back where it was; -1 means the input is
// malformed and the failure is set. ["Circle", {"r": 2}] gives 1, while ["Circle", 2] gives 0.
int Loader::tag(Kind found, std::string_view& out) {
    if (found != Kind::Array) return 0;
    std::size_t start = reader.pos();
    auto len = reader.read_array_len();
    if (!len) return malformed(len.error()), -1;
    if (*len == 2) {
        auto k = reader.kind();
        if (!k) return malformed(k.error()), -1;
        if (*k == Kind::Str) {
            auto s = reader.read_str();
            if (!s) return malformed(s.error()), -1;
            auto k2 = reader.kind();
            if (!k2) return malformed(k2.error()), -1;
            if (*k2 == Kind::Map) {
                out = *s;
                return 1;
            }
        }
    }
    // The rewind lets the caller read the same array again as something else, such as a tuple
    // alternative of a union.
    reader.seek(start);
    return 0;
}

}  // namespace tavox::py::schema::load

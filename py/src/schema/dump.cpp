/*
 * Writes a Python value as msgpack by walking it along the schema tree. Writer::write picks a
 * method by the kind of the node, and containers, records and unions call write again for what
 * they hold, all appending to one byte buffer. A mismatch is recorded as a schema failure, while a
 * raised Python exception stays pending and is reported through python(); both return false up the
 * whole chain. Bytes already appended are not taken back on failure, so the buffer is only
 * meaningful after success. Unions first ask matches, which looks at types alone, then commit to
 * one alternative.
 */
#include "schema/dump.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstring>

#include <tavox/core/broken.hpp>
#include <tavox/core/wire.hpp>

#include "refs.hpp"

namespace tavox::py::schema::dump {

namespace kind = ir::kind;
namespace mp = core::schema::msgpack;
using mp::ValueKind;

namespace {

// PyDateTime_Check, PyDelta_Check and their like read through PyDateTimeAPI, a pointer private to
// this source file that starts null, so a function has to call this before it uses them. The GET
// accessors read the object's own struct and don't need it.
void ensure() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
}

// Gives 1, 0, or -1 with a Python exception pending. The exact type is compared first because
// PyObject_IsInstance may run a class's own __instancecheck__.
int instance(PyObject* v, const nb::object& cls) {
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return 1;
    return PyObject_IsInstance(v, cls.ptr());
}

// Used for messages, so it must not fail: a str with no UTF-8 form, such as a lone surrogate,
// becomes "?" and the exception is cleared so that it can't surface later.
std::string text_of(PyObject* s) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return "?";
    }
    // The buffer belongs to the str object, so the text is copied before the caller releases it.
    return std::string(p, std::size_t(n));
}

// str() of a value, for messages.
std::string str_of(PyObject* v) {
    // str() may run Python code that raises; that exception is dropped too, since the failure
    // being described matters more.
    PyObject* s = PyObject_Str(v);
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    std::string out = text_of(s);
    Py_DECREF(s);
    return out;
}

// A length msgpack cannot write, as the Python error the writer's callers expect.
bool written(mp::Written w) {
    // On failure a ValueError is pending, which is why callers follow this with python().
    if (w) return true;
    PyErr_SetString(PyExc_ValueError, w.error().text().c_str());
    return false;
}

// False leaves the Python exception pending and nothing appended, as with a lone surrogate, which
// UTF-8 cannot encode.
bool write_text(PyObject* s, Bytes& out) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) return false;
    return written(mp::write_str(out, std::string_view(p, std::size_t(n))));
}

// The integer in its smallest form; false with OverflowError beyond 64 bits.
bool integer(PyObject* v, Bytes& out) {
    // Signed is tried first, then unsigned. 2**63 overflows the signed read and is written by
    // write_uint; -2**63 - 1 overflows too, and the unsigned read then raises OverflowError
    // because the number is negative.
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        // -1 is both a real value and the error mark, so only a pending exception tells them
        // apart.
        if (s == -1 && PyErr_Occurred()) return false;
        mp::write_int(out, std::int64_t(s));
        return true;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    // The error mark here equals 2**64 - 1, which is also a valid value, hence the second test.
    if (u == (unsigned long long)-1 && PyErr_Occurred()) return false;
    mp::write_uint(out, u);
    return true;
}

// The normalized form of a timedelta: only days may be negative. Minus one microsecond is days -1,
// seconds 86399, microseconds 999999.
struct Parts {
    std::int64_t days, seconds, microseconds;
};

// An exact timedelta is read from its C struct; a subclass goes through its attributes, which it
// may override. False means a Python exception is pending and p may be partly filled.
bool parts(PyObject* delta, Parts& p) {
    ensure();
    if (PyDelta_CheckExact(delta)) {
        p = {PyDateTime_DELTA_GET_DAYS(delta), PyDateTime_DELTA_GET_SECONDS(delta),
             PyDateTime_DELTA_GET_MICROSECONDS(delta)};
        return true;
    }
    const char* names[] = {"days", "seconds", "microseconds"};
    std::int64_t* slots[] = {&p.days, &p.seconds, &p.microseconds};
    for (int i = 0; i < 3; ++i) {
        PyObject* a = PyObject_GetAttrString(delta, names[i]);
        if (!a) return false;
        long long x = PyLong_AsLongLong(a);
        Py_DECREF(a);
        if (x == -1 && PyErr_Occurred()) return false;
        *slots[i] = x;
    }
    return true;
}

// The exact microseconds, when they fit 64 bits.
std::optional<std::int64_t> microseconds(const Parts& p) {
    // The sum needs 128 bits: a timedelta may span 999,999,999 days, about 8.6e19 microseconds,
    // while 64 signed bits end near 9.2e18, or 106,751,991 days.
    __int128 total = __int128(p.days) * 86'400'000'000 + __int128(p.seconds) * 1'000'000 + p.microseconds;
    if (total < INT64_MIN || total > INT64_MAX) return std::nullopt;
    return std::int64_t(total);
}

// The UTC offset: whole seconds (floored) and the exact microseconds.
// Returns 0 on success, -1 for a Python failure, 1 when the value has no zone.
int utc_offset(PyObject* v, std::int64_t& seconds, std::int64_t& exact) {
    ensure();
    // The UTC singleton is answered without calling into Python. Any other zone, even one with a
    // zero offset, goes through utcoffset().
    if ((PyDateTime_CheckExact(v) && PyDateTime_DATE_GET_TZINFO(v) == PyDateTime_TimeZone_UTC) ||
        (PyTime_CheckExact(v) && PyDateTime_TIME_GET_TZINFO(v) == PyDateTime_TimeZone_UTC)) {
        seconds = exact = 0;
        return 0;
    }
    static PyObject* name = PyUnicode_InternFromString("utcoffset");
    PyObject* off = PyObject_CallMethodNoArgs(v, name);
    if (!off) return -1;
    // None comes from a naive value, and also from a time whose zone needs a date to know its
    // offset.
    if (off == Py_None) {
        Py_DECREF(off);
        return 1;
    }
    Parts p;
    bool ok = parts(off, p);
    Py_DECREF(off);
    if (!ok) return -1;
    // Microseconds are never negative in a normalized timedelta, so leaving them out floors. An
    // offset of -0.5 s is days -1, seconds 86399, microseconds 500000: seconds becomes -1 and
    // exact -500000.
    seconds = p.days * 86400 + p.seconds;
    exact = seconds * 1'000'000 + p.microseconds;
    return 0;
}

// [microseconds, offset in seconds]: a datetime or a time with its zone.
void at_offset(std::int64_t us, std::int64_t offset, Bytes& out) {
    mp::write_array(out, 2);
    mp::write_int(out, us);
    mp::write_int(out, offset);
}

// Encodings written one after another into `scratch`, each a (start, length)
// span; appended to `out` in canonical order under one array header.
bool sorted_spans(const Bytes& scratch, std::vector<std::pair<std::size_t, std::size_t>>& spans, Bytes& out) {
    const std::uint8_t* base = scratch.data();
    // Orders by encoded bytes, not by Python value: 1 is 01, 128 is cc 80 and -1 is ff, so they
    // come out in that order. When one encoding begins another, the shorter goes first. Only the
    // spans move; scratch stays as it is, which keeps base valid.
    std::sort(spans.begin(), spans.end(), [base](const auto& a, const auto& b) {
        std::size_t n = std::min(a.second, b.second);
        int c = n ? std::memcmp(base + a.first, base + b.first, n) : 0;
        return c < 0 || (c == 0 && a.second < b.second);
    });
    // The header is written after the sort and counts the spans as given; equal encodings are all
    // kept.
    if (!written(mp::write_array(out, spans.size()))) return false;
    for (const auto& [start, len] : spans) out.insert(out.end(), base + start, base + start + len);
    return true;
}

// The same order as sorted_spans, for encodings that each have a buffer of their own. It reorders
// items in place.
bool sorted_append(std::vector<Bytes>& items, Bytes& out) {
    // Bytewise, a prefix before what it begins.
    std::sort(items.begin(), items.end(), [](const Bytes& a, const Bytes& b) {
        std::size_t n = std::min(a.size(), b.size());
        int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
        return c < 0 || (c == 0 && a.size() < b.size());
    });
    if (!written(mp::write_array(out, items.size()))) return false;
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return true;
}

}  // namespace

// The qualified name without its module, such as Outer.Inner for a nested class. Besides messages,
// union_ uses it to find a dataclass by name, so a change here also changes which alternative is
// chosen.
std::string named(PyObject* value) {
    PyObject* q = PyType_GetQualName(Py_TYPE(value));
    if (!q) {
        PyErr_Clear();
        return Py_TYPE(value)->tp_name;
    }
    std::string out = text_of(q);
    Py_DECREF(q);
    return out;
}

// Names only the type of the value, never its contents.
Failure wrong(std::string_view expected, PyObject* value) {
    return Failure::schema(core::schema::error::SchemaError::mismatch(expected, named(value)).message);
}

// Shared by ref and by the reply_to field in fields, so both put a target in the same wire form.
void target(const core::node::Target& t, Bytes& out) { core::wire::Writer(out).target(t); }

// Nested values come back through here, so depth_ follows the recursion and a value nested too
// deeply ends as a Python failure. The value is borrowed: the caller keeps it alive during the
// call.
bool Writer::write(Index n, PyObject* v, Bytes& out) {
    const nesting::Level level(depth_);
    if (level.too_deep()) return python();
    const ir::Node& node = schema_.tree.nodes[n];
    // A kind added to the tree stops the build here and in matches until both switches have been
    // looked at.
    static_assert(node_kinds == 20, "each kind has its case below");
    switch (node.index()) {
        case index_of<kind::Never>:
            return fail(Failure::schema(fmt::format("no value is expected, got {}", named(v))));
        case index_of<kind::Native>: return native(as<kind::Native>(node), v, out);
        case index_of<kind::Literal>: return literal(n, v, out);
        case index_of<kind::DateTime>: return date_time(v, out);
        case index_of<kind::Date>: return date(v, out);
        case index_of<kind::Time>: return time(v, out);
        case index_of<kind::TimeDelta>: return time_delta(v, out);
        case index_of<kind::Decimal>: return decimal(v, out);
        case index_of<kind::Uuid>: return uuid(v, out);
        case index_of<kind::Path>: return path(as<kind::Path>(node), v, out);
        case index_of<kind::Enum>: return enum_(as<kind::Enum>(node), v, out);
        case index_of<kind::Opaque>: return opaque(as<kind::Opaque>(node), v, out);
        case index_of<kind::Items>: return items(as<kind::Items>(node), v, out);
        case index_of<kind::Tuple>: return tuple(as<kind::Tuple>(node), v, out);
        case index_of<kind::Mapping>: return mapping(as<kind::Mapping>(node), v, out);
        case index_of<kind::Dataclass>: return fields(n, v, out);
        case index_of<kind::Tagged>: return tagged(n, as<kind::Tagged>(node), v, out);
        case index_of<kind::Union>: return union_(n, v, out);
        case index_of<kind::Ref>: return ref(v, out);
        // A link adds no bytes of its own; the value is written as the node it points to.
        case index_of<kind::Link>: return write(as<kind::Link>(node).node, v, out);
    }
    core::broken::invariant("a schema node is of a kind the writer knows");
}

// The writer of each kind, in the order of the kinds; the reader's stand in
// the same order.

inline bool Writer::native(const kind::Native& node, PyObject* v, Bytes& out) {
    switch (node.kind) {
        case ValueKind::Nil:
            if (v != Py_None) return fail(wrong("none", v));
            mp::write_nil(out);
            return true;
        case ValueKind::Bool:
            // bool cannot be subclassed, so comparing the type is a full check, and 1 is not taken
            // for True.
            if (Py_TYPE(v) != &PyBool_Type) return fail(wrong("bool", v));
            mp::write_bool(out, v == Py_True);
            return true;
        case ValueKind::Int:
            // bool is a subclass of int and would pass PyLong_Check below, then go out as 0 or 1.
            // Testing it first keeps True a msgpack bool even under an int annotation.
            if (Py_TYPE(v) == &PyBool_Type) {
                mp::write_bool(out, v == Py_True);
                return true;
            }
            if (!PyLong_Check(v)) return fail(wrong("int", v));
            return integer(v, out) || python();
        case ValueKind::Float: {
            if (PyFloat_CheckExact(v)) {
                mp::write_f64(out, PyFloat_AS_DOUBLE(v));
                return true;
            }
            // Ints are accepted for a float and go out as one: 3 becomes 3.0, and True becomes
            // 1.0.
            if (!PyFloat_Check(v) && !PyLong_Check(v)) return fail(wrong("float", v));
            double d = PyFloat_AsDouble(v);
            // An int too large for a double, such as 10**400, raises here. The exception is
            // replaced by the ordinary mismatch, so the caller sees a schema failure.
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return fail(wrong("float", v));
            }
            mp::write_f64(out, d);
            return true;
        }
        case ValueKind::Str:
            if (!PyUnicode_Check(v)) return fail(wrong("str", v));
            return write_text(v, out) || python();
        case ValueKind::Bin:
            if (!PyBytes_Check(v)) return fail(wrong("bytes", v));
            return written(mp::write_bin(out, {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(v)),
                                               std::size_t(PyBytes_GET_SIZE(v))})) ||
                   python();
        default: return fail(Failure::schema("no value is expected"));
    }
}

// Types are compared exactly because True == 1 in Python: with 1 allowed, True is still refused.
// Subclasses of int and str are refused as well, although matches lets them through to here.
bool Writer::literal(Index n, PyObject* v, Bytes& out) {
    const auto& lit = as<kind::Literal>(schema_.tree.nodes[n]);
    PyTypeObject* t = Py_TYPE(v);
    for (const auto& allowed : lit.values) {
        if (auto* b = std::get_if<bool>(&allowed.value)) {
            if (t == &PyBool_Type && (v == Py_True) == *b) {
                mp::write_bool(out, v == Py_True);
                return true;
            }
        } else if (auto* i = std::get_if<std::int64_t>(&allowed.value)) {
            if (t == &PyLong_Type) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
                // Overflow must be tested first: the call then returns -1, which would otherwise
                // equal an allowed -1. An int beyond 64 bits is simply no match.
                if (!overflow && x == *i) {
                    mp::write_int(out, std::int64_t(x));
                    return true;
                }
            }
        } else if (auto* s = std::get_if<std::string>(&allowed.value)) {
            if (t == &PyUnicode_Type) {
                Py_ssize_t len;
                const char* p = PyUnicode_AsUTF8AndSize(v, &len);
                // A str that has no UTF-8 form ends the search as a Python failure, not as a
                // mismatch.
                if (!p) return python();
                if (std::string_view(p, std::size_t(len)) == *s) {
                    mp::write_str(out, *s);
                    return true;
                }
            }
        }
    }
    PyObject* r = PyObject_Repr(v);
    if (!r) return python();
    std::string shown = text_of(r);
    Py_DECREF(r);
    return fail(Failure::schema(fmt::format("expected one of {}, got {}", schema_.aux[n].literals_repr, shown)));
}

// Writes the instant in UTC with the offset beside it, so the reader can restore the local time.
// 01:00 at +01:00 has 3,600,000,000 microseconds of wall time; taking off the same exact offset
// leaves midnight, written with offset 3600.
bool Writer::date_time(PyObject* v, Bytes& out) {
    ensure();
    if (!PyDateTime_Check(v)) return fail(wrong("datetime", v));
    std::int64_t offset, exact;
    if (!zoned(v, "datetime", offset, exact)) return false;
    std::int64_t days = values::days_from_civil(PyDateTime_GET_YEAR(v), unsigned(PyDateTime_GET_MONTH(v)),
                                                unsigned(PyDateTime_GET_DAY(v)));
    // The hour is widened first so that the whole product is computed in 64 bits: 86,399 seconds
    // times 1,000,000 is far beyond 32.
    std::int64_t local = days * 86'400'000'000 +
                         (std::int64_t(PyDateTime_DATE_GET_HOUR(v)) * 3600 + PyDateTime_DATE_GET_MINUTE(v) * 60 +
                          PyDateTime_DATE_GET_SECOND(v)) *
                             1'000'000 +
                         PyDateTime_DATE_GET_MICROSECOND(v);
    // The exact offset is subtracted, not the floored one, so an offset with a fraction of a
    // second still gives the right instant.
    at_offset(local - exact, offset, out);
    return true;
}

// Written as one bare day number, with no zone and no array around it. is_date also decides in
// matches, so a union and a plain field accept the same values.
bool Writer::date(PyObject* v, Bytes& out) {
    if (!schema_.values.is_date(v)) return fail(wrong("date", v));
    mp::write_int(out, values::days_from_civil(PyDateTime_GET_YEAR(v), unsigned(PyDateTime_GET_MONTH(v)),
                                               unsigned(PyDateTime_GET_DAY(v))));
    return true;
}

// Unlike date_time, the clock reading stays local, since a time has no day to shift across: 01:00
// at +01:00 is written as [3600000000, 3600].
bool Writer::time(PyObject* v, Bytes& out) {
    ensure();
    if (!PyTime_Check(v)) return fail(wrong("time", v));
    std::int64_t offset, exact;
    if (!zoned(v, "time", offset, exact)) return false;
    std::int64_t us = (std::int64_t(PyDateTime_TIME_GET_HOUR(v)) * 3600 + PyDateTime_TIME_GET_MINUTE(v) * 60 +
                       PyDateTime_TIME_GET_SECOND(v)) *
                          1'000'000 +
                      PyDateTime_TIME_GET_MICROSECOND(v);
    at_offset(us, offset, out);
    return true;
}

// Written as one signed integer. Days -1, seconds 86399 and microseconds 999999 add up to -1.
bool Writer::time_delta(PyObject* v, Bytes& out) {
    ensure();
    if (!PyDelta_Check(v)) return fail(wrong("timedelta", v));
    Parts p;
    if (!parts(v, p)) return python();
    auto us = microseconds(p);
    if (!us)
        return fail(
            Failure::schema(fmt::format("timedelta does not fit in 64 bits of microseconds: {}", str_of(v))));
    mp::write_int(out, *us);
    return true;
}

// The text form keeps what a float would lose: Decimal("1.10") goes out as "1.10", trailing zero
// included.
bool Writer::decimal(PyObject* v, Bytes& out) {
    int is = instance(v, schema_.values.Decimal);
    if (is < 0) return python();
    if (!is) return fail(wrong("Decimal", v));
    return str_text(v, out);
}

bool Writer::uuid(PyObject* v, Bytes& out) {
    int is = instance(v, schema_.values.UUID);
    if (is < 0) return python();
    if (!is) return fail(wrong("UUID", v));
    PyObject* b = PyObject_GetAttrString(v, "bytes");
    if (!b) return python();
    char* p;
    Py_ssize_t len;
    // p points into b, so b is released only after its bytes have been appended.
    if (PyBytes_AsStringAndSize(b, &p, &len) < 0) {
        Py_DECREF(b);
        return python();
    }
    bool ok = written(mp::write_bin(out, {reinterpret_cast<const std::uint8_t*>(p), std::size_t(len)}));
    Py_DECREF(b);
    return ok || python();
}

// The class comes from the node, so a value must be an instance of the very path class annotated,
// or of a subclass. It travels as its str().
bool Writer::path(const kind::Path& node, PyObject* v, Bytes& out) {
    const auto& cls = schema_.classes[node.class_];
    int is = instance(v, cls);
    if (is < 0) return python();
    if (!is) {
        nb::object q = nb::borrow(cls).attr("__qualname__");
        return fail(wrong(nb::cast<std::string>(q), v));
    }
    return str_text(v, out);
}

// A member travels by name, not by value: RED = 1 is written as "RED". Renaming a member therefore
// changes the encoding, while changing its value does not.
bool Writer::enum_(const kind::Enum& node, PyObject* v, Bytes& out) {
    int is = instance(v, schema_.classes[node.class_]);
    if (is < 0) return python();
    if (!is) return fail(wrong(node.name, v));
    PyObject* name = PyObject_GetAttrString(v, "_name_");
    if (!name) return python();
    bool ok = PyUnicode_Check(name) && write_text(name, out);
    // A name need not be a str: a Flag with no bits set has None. An exception has to be pending
    // before python() is called, so one is set unless write_text already did.
    if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an enumeration member's name is not a str");
    Py_DECREF(name);
    return ok || python();
}

// Calls the codec's encode and wraps the resulting bytes as one msgpack bin. An exception in
// encode is a Python failure; a result of another type is a schema failure, because nothing was
// raised.
bool Writer::opaque(const kind::Opaque& node, PyObject* v, Bytes& out) {
    PyObject* b = PyObject_CallOneArg(schema_.codecs[node.codec].encode.ptr(), v);
    if (!b) return python();
    if (!PyBytes_Check(b)) {
        // The message needs the type of b, so it is built before b is released.
        auto f = Failure::schema(fmt::format("the encode of {} returned {}, not bytes", node.name, named(b)));
        Py_DECREF(b);
        return fail(std::move(f));
    }
    bool ok = written(mp::write_bin(out, {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)),
                                          std::size_t(PyBytes_GET_SIZE(b))}));
    Py_DECREF(b);
    return ok || python();
}

// Both forms hold any number of elements of one type. A mutable set is refused where a frozenset
// is expected.
bool Writer::items(const kind::Items& node, PyObject* v, Bytes& out) {
    if (node.which == kind::Items::Tuple) {
        if (!PyTuple_Check(v)) return fail(wrong("tuple", v));
        return tuple_items(node, v, out);
    }
    if (!PyFrozenSet_Check(v)) return fail(wrong("frozenset", v));
    return set_items(node, v, out);
}

// The length is checked before the header is written, so it always agrees with the elements that
// follow. An empty tuple type accepts only ().
bool Writer::tuple(const kind::Tuple& node, PyObject* v, Bytes& out) {
    if (!PyTuple_Check(v) || std::size_t(PyTuple_GET_SIZE(v)) != node.elements.size())
        return fail(wrong(fmt::format("tuple of {}", node.elements.size()), v));
    mp::write_array(out, node.elements.size());
    for (std::size_t i = 0; i < node.elements.size(); ++i)
        if (!write(node.elements[i], PyTuple_GET_ITEM(v, Py_ssize_t(i)), out)) return false;
    return true;
}

// Only an exact dict is walked directly; a subclass may override items(), so it takes the general
// path. All three paths write an array of [key, value] pairs, not a msgpack map, so keys may be of
// kinds other than str.
bool Writer::mapping(const kind::Mapping& node, PyObject* v, Bytes& out) {
    if (PyDict_CheckExact(v)) return node.canonical ? sorted_dict(node, v, out) : dict(node, v, out);
    int is = instance(v, schema_.values.Mapping);
    if (is < 0) return python();
    if (!is) return fail(wrong("Mapping", v));
    return any_mapping(node, v, out);
}

// Serves Dataclass and Tagged nodes alike through their common Record part, and writes a map from
// field name to value in the order of the schema. union_ and tagged call it directly, after
// writing the name.
bool Writer::fields(Index n, PyObject* v, Bytes& out) {
    const ir::Node& node = schema_.tree.nodes[n];
    const kind::Record& record = std::holds_alternative<kind::Dataclass>(node)
                                     ? static_cast<const kind::Record&>(*std::get_if<kind::Dataclass>(&node))
                                     : static_cast<const kind::Record&>(*std::get_if<kind::Tagged>(&node));
    int is = instance(v, schema_.classes[record.class_]);
    if (is < 0) return python();
    if (!is) return fail(wrong(record.name, v));
    // Only the first record this writer meets may have its reply_to filled in. The flag is set
    // before the fields are written, so nested records, and later ones, keep their own value.
    bool take = reply_ && !offered_;
    if (reply_) offered_ = true;
    const auto& names = schema_.aux[n].names;
    // The instance dict of a class whose fields all live there: one lookup each.
    PyObject* dict = nullptr;
    // The exact type is required because plain was worked out for this class alone; a subclass
    // could add an attribute that shadows a field.
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(schema_.classes[record.class_].ptr()) &&
        schema_.constructs[record.class_].plain) {
        // This is a new reference, so every way out below has to release it.
        dict = PyObject_GenericGetDict(v, nullptr);
        if (!dict) return python();
    }
    mp::write_map(out, record.fields.size());
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const auto& field = record.fields[i];
        mp::write_str(out, field.name);
        // The reply target replaces whatever the instance holds, and its own value is not even
        // read. This happens only when the field's node is a Ref itself; answered then keeps the
        // node that ref points to.
        if (take && field.name == "reply_to") {
            if (auto* ref = std::get_if<kind::Ref>(&schema_.tree.nodes[field.node])) {
                target(*reply_, out);
                answered = ref->node;
                continue;
            }
        }
        PyObject* value;
        if (dict) {
            value = PyDict_GetItemWithError(dict, names[i].ptr());
            if (value) {
                // The dict only lends the value, and writing it may run Python code that changes
                // the dict, so it is held meanwhile.
                Py_INCREF(value);
            } else if (PyErr_Occurred()) {
                Py_DECREF(dict);
                return python();
            } else {
                // A field missing from the dict gets the normal lookup, which may still find it
                // through __getattr__ or else raises the AttributeError.
                value = PyObject_GetAttr(v, names[i].ptr());
            }
        } else {
            value = PyObject_GetAttr(v, names[i].ptr());
        }
        if (!value) {
            Py_XDECREF(dict);
            return python();
        }
        bool ok = write(field.node, value, out);
        Py_DECREF(value);
        if (!ok) {
            Py_XDECREF(dict);
            // Each record adds its field name as the failure travels outwards: a fault in b,
            // inside the record in a, passes under b and then under a.
            failure = std::move(failure).under(field.name);
            return false;
        }
    }
    Py_XDECREF(dict);
    return true;
}

// The name is always written, as in a union, but here it comes from the node and not from the
// value's class.
bool Writer::tagged(Index n, const kind::Tagged& node, PyObject* v, Bytes& out) {
    mp::write_array(out, 2);
    mp::write_str(out, node.name);
    return fields(n, v, out);
}

// A dataclass goes out as [name, fields] so that the reader can tell which it is; other
// alternatives are written bare. The order is exact class, then class name, then enums, then the
// remaining alternatives by type, then an opaque one.
bool Writer::union_(Index n, PyObject* v, Bytes& out) {
    const auto& u = *std::get_if<kind::Union>(&schema_.tree.nodes[n]);
    std::string name;
    if (!u.dataclasses.empty()) {
        // The class itself first: the common case needs no name.
        for (const auto& [q, d] : u.dataclasses) {
            auto* dc = std::get_if<kind::Dataclass>(&schema_.tree.nodes[d]);
            if (dc && Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(schema_.classes[dc->class_].ptr())) {
                mp::write_array(out, 2);
                mp::write_str(out, q);
                return fields(d, v, out);
            }
        }
        name = named(v);
        // A class that merely shares the name gets this far, but the instance check in fields then
        // refuses it.
        for (const auto& [q, d] : u.dataclasses) {
            if (q == name && std::holds_alternative<kind::Dataclass>(schema_.tree.nodes[d])) {
                mp::write_array(out, 2);
                mp::write_str(out, q);
                return fields(d, v, out);
            }
        }
    }
    // Enums get a pass of their own because a member may also be a str or an int: a member of a
    // class built on str and Enum would otherwise be taken by a str alternative listed earlier.
    for (int pass = 0; pass < 2; ++pass) {
        for (Index a : u.alternatives) {
            if (pass == 0 && !std::holds_alternative<kind::Enum>(schema_.tree.nodes[a])) continue;
            int r = matches(a, v);
            if (r < 0) return false;
            // The first match is final: if writing it fails, no other alternative is tried. Order
            // counts, too: with float ahead of int, 1 matches the float and is written as 1.0.
            if (r) return write(a, v, out);
        }
    }
    // An opaque alternative has no type to test, so matches answers 0 for it. The first one takes
    // whatever is left over, and its encode decides whether the value will do.
    for (Index a : u.alternatives)
        if (std::holds_alternative<kind::Opaque>(schema_.tree.nodes[a])) return write(a, v, out);
    if (name.empty()) name = named(v);
    return fail(Failure::schema(fmt::format("{} is not an alternative of the union", name)));
}

bool Writer::ref(PyObject* v, Bytes& out) {
    if (!refs::is_ref(v)) return fail(Failure::schema(fmt::format("{} is not a ref created by a system", named(v))));
    const auto& ref = refs::get(v);
    // A ref without a target is a valid value and is written as nil.
    if (!ref.target) {
        mp::write_nil(out);
    } else {
        target(*ref.target, out);
    }
    return true;
}

// The parts the writers of several kinds share.

bool Writer::zoned(PyObject* v, std::string_view what, std::int64_t& offset, std::int64_t& exact) {
    // Separates the three results of utc_offset: a Python failure, a naive value, which is refused
    // because its instant is unknown, and success with both offsets filled in.
    int r = utc_offset(v, offset, exact);
    if (r < 0) return python();
    if (r > 0) return fail(Failure::schema(fmt::format("{} without time zone: {}", what, str_of(v))));
    return true;
}

bool Writer::str_text(PyObject* v, Bytes& out) {
    PyObject* s = PyObject_Str(v);
    if (!s) return python();
    bool ok = write_text(s, out);
    Py_DECREF(s);
    return ok || python();
}

bool Writer::tuple_items(const kind::Items& node, PyObject* v, Bytes& out) {
    Py_ssize_t len = PyTuple_GET_SIZE(v);
    if (!written(mp::write_array(out, std::uint64_t(len)))) return python();
    auto* native = std::get_if<kind::Native>(&schema_.tree.nodes[node.element]);
    // Worked out once for the whole tuple, since the elements share one node.
    bool ints = native && native->kind == ValueKind::Int;
    for (Py_ssize_t i = 0; i < len; ++i) {
        PyObject* e = PyTuple_GET_ITEM(v, i);
        // A bool is not an exact int, so it goes through write and stays a bool. An int beyond the
        // signed range also falls through to write, which tries it as unsigned.
        if (ints && PyLong_CheckExact(e)) {
            // The common homogeneous case, without a walk per element.
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(e, &overflow);
            if (!overflow) {
                mp::write_int(out, std::int64_t(x));
                continue;
            }
        }
        if (!write(node.element, e, out)) return false;
    }
    return true;
}

// A set's iteration order can differ between runs, for instance with str hashes, so the canonical
// form encodes the elements into scratch and sorts them. Otherwise they go straight to out as they
// come.
bool Writer::set_items(const kind::Items& node, PyObject* v, Bytes& out) {
    PyObject* it = PyObject_GetIter(v);
    if (!it) return python();
    bool ok = true;
    Bytes scratch;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // The plain form needs its count up front, which a frozenset can give because it doesn't
    // change. The canonical form gets its header from sorted_spans.
    if (!node.canonical && !written(mp::write_array(out, std::uint64_t(PySet_GET_SIZE(v))))) {
        Py_DECREF(it);
        return python();
    }
    while (PyObject* e = PyIter_Next(it)) {
        if (node.canonical) {
            std::size_t start = scratch.size();
            ok = write(node.element, e, scratch);
            spans.emplace_back(start, scratch.size() - start);
        } else {
            ok = write(node.element, e, out);
        }
        Py_DECREF(e);
        if (!ok) break;
    }
    Py_DECREF(it);
    if (!ok) return false;
    // PyIter_Next returns null both at the end and on an error; only the pending exception shows
    // which it was.
    if (PyErr_Occurred()) return python();
    if (node.canonical && !sorted_spans(scratch, spans, out)) return python();
    return true;
}

bool Writer::pair(const kind::Mapping& node, PyObject* key, PyObject* value, Bytes& out) {
    mp::write_array(out, 2);
    return write(node.key, key, out) && write(node.value, value, out);
}

// A pair of a dict's own, borrowed: held while it is written, which may call
// Python code that changes the dict.
bool Writer::held_pair(const kind::Mapping& node, PyObject* key, PyObject* value, Bytes& out) {
    Py_INCREF(key);
    Py_INCREF(value);
    bool ok = pair(node, key, value, out);
    Py_DECREF(key);
    Py_DECREF(value);
    return ok;
}

// Pairs go out in the dict's insertion order. PyDict_Next raises nothing, so the loop needs no
// error check after it.
bool Writer::dict(const kind::Mapping& node, PyObject* v, Bytes& out) {
    if (!written(mp::write_array(out, std::uint64_t(PyDict_GET_SIZE(v))))) return python();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v, &pos, &key, &value))
        if (!held_pair(node, key, value, out)) return false;
    return true;
}

// Whole pairs are compared, but each starts with the same two-element header, so the key decides:
// {"b": 1, "a": 2} gives 92 a1 61 02 and then 92 a1 62 01, whatever the insertion order.
bool Writer::sorted_dict(const kind::Mapping& node, PyObject* v, Bytes& out) {
    Bytes scratch;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    spans.reserve(std::size_t(PyDict_GET_SIZE(v)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(v, &pos, &key, &value)) {
        std::size_t start = scratch.size();
        if (!held_pair(node, key, value, scratch)) return false;
        spans.emplace_back(start, scratch.size() - start);
    }
    return sorted_spans(scratch, spans, out) || python();
}

// Any other Mapping, through its items(): each pair is written apart, then
// all of them in canonical order or as they came.
bool Writer::any_mapping(const kind::Mapping& node, PyObject* v, Bytes& out) {
    // items() may return any iterable, so the count is known only when it ends; that is why the
    // pairs wait in buffers and the header comes last.
    PyObject* pairs = PyObject_CallMethod(v, "items", nullptr);
    if (!pairs) return python();
    PyObject* it = PyObject_GetIter(pairs);
    Py_DECREF(pairs);
    if (!it) return python();
    std::vector<Bytes> each;
    bool ok = true;
    while (PyObject* item = PyIter_Next(it)) {
        PyObject* key = PySequence_GetItem(item, 0);
        // If the key could not be read, the value is left null as well, so one test covers both
        // failures and the exception stays the first one raised.
        PyObject* value = key ? PySequence_GetItem(item, 1) : nullptr;
        Py_DECREF(item);
        if (!value) {
            Py_XDECREF(key);
            ok = python();
            break;
        }
        // The pair gets a new buffer of its own, written in place.
        ok = pair(node, key, value, each.emplace_back());
        Py_DECREF(key);
        Py_DECREF(value);
        if (!ok) break;
    }
    Py_DECREF(it);
    if (!ok) return false;
    if (PyErr_Occurred()) return python();
    if (node.canonical) return sorted_append(each, out) || python();
    if (!written(mp::write_array(out, each.size()))) return python();
    for (const auto& e : each) out.insert(out.end(), e.begin(), e.end());
    return true;
}

// Gives 1, 0, or -1 with failure already set. It looks only at the outer type: elements, tuple
// length and a literal's exact value are left to write, so a match can still fail there, with a
// more precise message.
int Writer::matches(Index n, PyObject* v) {
    const ir::Node& node = schema_.tree.nodes[n];
    auto is = [&](const nb::object& cls) {
        int r = instance(v, cls);
        // union_ returns false at once on -1, so the failure has to be recorded here.
        if (r < 0) failure = Failure::python();
        return r;
    };
    static_assert(node_kinds == 20, "each kind has its case below");
    switch (node.index()) {
        case index_of<kind::Native>:
            switch (std::get_if<kind::Native>(&node)->kind) {
                case ValueKind::Nil: return v == Py_None;
                case ValueKind::Bool: return Py_TYPE(v) == &PyBool_Type;
                case ValueKind::Int: return PyLong_Check(v);
                // Accepts ints because native does; the two must agree, or a union would refuse
                // what a plain field takes.
                case ValueKind::Float: return PyFloat_Check(v) || PyLong_Check(v);
                case ValueKind::Str: return PyUnicode_Check(v);
                case ValueKind::Bin: return PyBytes_Check(v);
                default: return 0;
            }
        case index_of<kind::Literal>:
            // Compares types, not values: a str is sent to a literal holding any str, and literal
            // then reports the allowed ones. A bool also passes here as an int.
            for (const auto& allowed : std::get_if<kind::Literal>(&node)->values) {
                if (std::holds_alternative<bool>(allowed.value) && Py_TYPE(v) == &PyBool_Type) return 1;
                if (std::holds_alternative<std::int64_t>(allowed.value) && PyLong_Check(v)) return 1;
                if (std::holds_alternative<std::string>(allowed.value) && PyUnicode_Check(v)) return 1;
            }
            return 0;
        case index_of<kind::DateTime>: ensure(); return PyDateTime_Check(v);
        case index_of<kind::Date>: return schema_.values.is_date(v);
        case index_of<kind::Time>: ensure(); return PyTime_Check(v);
        case index_of<kind::TimeDelta>: ensure(); return PyDelta_Check(v);
        case index_of<kind::Decimal>: return is(schema_.values.Decimal);
        case index_of<kind::Uuid>: return is(schema_.values.UUID);
        case index_of<kind::Path>: return is(schema_.classes[std::get_if<kind::Path>(&node)->class_]);
        case index_of<kind::Enum>: return is(schema_.classes[std::get_if<kind::Enum>(&node)->class_]);
        case index_of<kind::Items>:
            return std::get_if<kind::Items>(&node)->which == kind::Items::Tuple ? PyTuple_Check(v)
                                                                               : PyFrozenSet_Check(v);
        case index_of<kind::Tuple>: return PyTuple_Check(v);
        // A dict, subclasses included, is known to be a mapping without an instance check that
        // could run Python code.
        case index_of<kind::Mapping>: return PyDict_Check(v) ? 1 : is(schema_.values.Mapping);
        case index_of<kind::Dataclass>: return is(schema_.classes[std::get_if<kind::Dataclass>(&node)->class_]);
        case index_of<kind::Tagged>: return is(schema_.classes[std::get_if<kind::Tagged>(&node)->class_]);
        case index_of<kind::Union>: {
            const auto& u = *std::get_if<kind::Union>(&node);
            for (Index a : u.alternatives) {
                int r = matches(a, v);
                // Stops on a match and on a failure alike, so -1 reaches the caller and is not
                // taken for a mismatch.
                if (r != 0) return r;
            }
            for (const auto& d : u.dataclasses) {
                int r = matches(d.second, v);
                if (r != 0) return r;
            }
            return 0;
        }
        case index_of<kind::Ref>: return refs::is_ref(v);
        case index_of<kind::Link>: return matches(std::get_if<kind::Link>(&node)->node, v);
        case index_of<kind::Never>:
        // 0 here means "cannot tell" for an opaque node; union_ comes back to those after all
        // others have been tried.
        case index_of<kind::Opaque>: return 0;
    }
    core::broken::invariant("a schema node is of a kind the writer knows");
}

}  // namespace tavox::py::schema::dump

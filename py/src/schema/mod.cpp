/*
 * Compiles a Python annotation into a Schema object, and writes and reads msgpack values by that
 * schema. Schema::of builds the introspection and hands it to compiled, which turns the annotation
 * into a node tree, moves the compiler's tables into the schema and lets fill add the Python
 * objects made once per node. write and write_pages then walk the tree with a dump::Writer, and
 * read walks it with a load::Loader. Errors come back as a Failure in the Outcome. A per-thread
 * buffer, lent out through Room, is the state that successive writes share.
 */
#include "schema/mod.hpp"

#include "errors.hpp"
#include "refs.hpp"
#include "schema/dump.hpp"
#include "schema/load.hpp"

namespace tavox::py::schema {

namespace kind = ir::kind;

namespace {

// The most a thread keeps of its room for the next write, and the largest
// value copied out of it.
constexpr std::size_t kept_room = 64 * 1024;
constexpr std::size_t copied_at_most = 1024;

thread_local Bytes kept;
// True while a Room on this thread is using `kept`; a Room made meanwhile has to use its own
// buffer.
thread_local bool kept_busy = false;

nb::object literal_object(const ir::Literal& l) {
    // The cases are positions in the variant: bool first, then the 64-bit integer, then the
    // string. Reordering its alternatives would make std::get throw here.
    switch (l.value.index()) {
        case 0: return nb::borrow(std::get<bool>(l.value) ? Py_True : Py_False);
        case 1: return nb::steal(PyLong_FromLongLong(std::get<std::int64_t>(l.value)));
        default: {
            const auto& s = std::get<std::string>(l.value);
            return nb::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
        }
    }
}

nb::object interned(const std::string& s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    if (!o) throw nb::python_error();
    // Interning may swap `o` for an equal string that already exists, so ownership is taken only
    // afterwards.
    PyUnicode_InternInPlace(&o);
    return nb::steal(o);
}

// Fills `aux` in step with the nodes, so that aux[i] belongs to tree.nodes[i]. The tree and the
// classes must already be in place, as enum members are looked up through `class_`.
void fill(Schema& schema) {
    schema.aux.resize(schema.tree.nodes.size());
    for (std::size_t i = 0; i < schema.tree.nodes.size(); ++i) {
        auto& aux = schema.aux[i];
        const auto& node = schema.tree.nodes[i];
        const kind::Record* record = nullptr;
        if (auto* d = std::get_if<kind::Dataclass>(&node)) record = d;
        if (auto* t = std::get_if<kind::Tagged>(&node)) record = t;
        if (record) {
            aux.name = interned(record->name);
            for (std::size_t f = 0; f < record->fields.size(); ++f) {
                aux.names.push_back(interned(record->fields[f].name));
                // Fields 0 and 2 required give 1 + 4 = 5. Shifting a 64-bit value by 64 or more is
                // undefined, so a field from index 64 on leaves no trace in the mask, and the mask
                // alone cannot show that it is required.
                if (f < 64 && record->fields[f].required) aux.required |= std::uint64_t(1) << f;
            }
        } else if (auto* e = std::get_if<kind::Enum>(&node)) {
            aux.name = interned(e->name);
            nb::dict members;
            nb::handle cls = schema.classes[e->class_];
            for (const auto& m : e->members) {
                nb::object key = interned(m);
                members[key] = cls[key];
            }
            aux.members = members;
        } else if (auto* l = std::get_if<kind::Literal>(&node)) {
            nb::list values;
            for (const auto& v : l->values) {
                aux.literals.push_back(literal_object(v));
                values.append(aux.literals.back());
            }
            // Going through a tuple gives Python's own notation, so a single value reads "(1,)".
            aux.literals_repr = nb::cast<std::string>(nb::repr(nb::tuple(values)));
        }
    }
}

}  // namespace

Outcome<nb::object> Schema::of(nb::handle annotation, bool canonical) {
    try {
        auto in = introspect::Introspect::new_(refs::ref_class());
        return compiled(in, annotation, canonical);
    } catch (nb::python_error& e) {
        // Catching took the exception out of the interpreter; restoring it makes it the current
        // Python error again before the Failure is made.
        e.restore();
        return std::unexpected(Failure::python());
    }
}

Outcome<nb::object> Schema::compiled(const introspect::Introspect& in, nb::handle annotation, bool canonical) {
    try {
        compile::Compiler compiler(in, canonical);
        compile::Path path;
        Index root = compiler.compile(annotation, path, {});
        compiler.finish();
        std::vector<ir::Node> nodes;
        nodes.reserve(compiler.nodes.size());
        for (auto& slot : compiler.nodes) {
            // A slot still empty after finish() is reported as recursion. The others are moved in
            // slot order, so the indexes nodes hold of one another stay right.
            if (!slot) return std::unexpected(Failure::schema(ir::recursive_text));
            nodes.push_back(std::move(*slot));
        }
        auto tree = ir::Tree::new_(std::move(nodes), root);
        if (!tree) return std::unexpected(Failure::schema(tree.error().message));

        Schema schema;
        schema.tree = std::move(*tree);
        schema.classes = std::move(compiler.classes);
        schema.constructs = std::move(compiler.constructs);
        schema.codecs = std::move(compiler.codecs);
        auto datetime = nb::module_::import_("datetime");
        nb::object utc = datetime.attr("UTC");
        auto& v = schema.values;
        v.datetime = in.datetime;
        v.date = in.date;
        v.time = in.time;
        v.timedelta = in.timedelta;
        v.Decimal = in.Decimal;
        v.UUID = in.UUID;
        v.Mapping = in.Mapping;
        v.timezone = datetime.attr("timezone");
        v.epoch = in.datetime(1970, 1, 1, nb::arg("tzinfo") = utc);
        // Comes last because it reads the tree and the classes set above.
        fill(schema);
        return nb::cast(std::move(schema), nb::rv_policy::move);
    } catch (compile::Fail& f) {
        return std::unexpected(Failure::schema(std::move(f.message)));
    } catch (nb::python_error& e) {
        e.restore();
        return std::unexpected(Failure::python());
    }
}

// The initializers read `kept_busy` before the body sets it, so only the outermost Room on a
// thread gets `kept`. A nested one uses `own_` and leaves the flag alone when it ends.
Room::Room() : room_(kept_busy ? &own_ : &kept), kept_(!kept_busy) {
    kept_busy = true;
    room_->clear();
}

// 1024 bytes are copied and the room keeps its block; 1025 bytes leave with the block itself, and
// the room is left empty. Call it once, after the last write.
Bytes Room::sized() {
    if (room_->size() <= copied_at_most) return Bytes(room_->begin(), room_->end());
    Bytes out;
    out.swap(*room_);
    return out;
}

Room::~Room() {
    if (!kept_) return;
    // A failed write never reaches sized(), so its block may still be large here. Clearing would
    // keep the capacity; swapping with a temporary frees it.
    if (kept.capacity() > kept_room) Bytes().swap(kept);
    kept_busy = false;
}

Outcome<Bytes> Schema::write(Index node, PyObject* value) const {
    Room room;
    dump::Writer writer(*this);
    if (!writer.write(node, value, room.bytes())) return std::unexpected(std::move(writer.failure));
    return room.sized();
}

Outcome<nb::object> Schema::read(nb::handle self, Index node, ByteView data,
                                 const std::shared_ptr<node::Node>& reader) const {
    load::Loader loader(*this, self, reader, data);
    PyObject* value = loader.read(node);
    if (!value) return std::unexpected(std::move(loader.failure));
    // Ownership is taken before the check for trailing bytes, so the value is released if that
    // check fails.
    nb::object out = nb::steal(value);
    if (!loader.reader.at_end()) return std::unexpected(Failure::schema("the payload holds more than one value"));
    return out;
}

// A dataclass at the root gives one page per field, keyed by field name: fields a and b give pages
// "a" and "b". Any other root, a Tagged one included, gives a single page under ".".
Outcome<std::map<std::string, Bytes>> Schema::write_pages(PyObject* value) const {
    std::map<std::string, Bytes> pages;
    dump::Writer writer(*this);
    if (auto* d = std::get_if<kind::Dataclass>(&tree.nodes[tree.root])) {
        int is = PyObject_IsInstance(value, classes[d->class_].ptr());
        if (is < 0) return std::unexpected(Failure::python());
        if (!is) return std::unexpected(dump::wrong(d->name, value));
        const auto& names = aux[tree.root].names;
        for (std::size_t i = 0; i < d->fields.size(); ++i) {
            PyObject* field = PyObject_GetAttr(value, names[i].ptr());
            if (!field) return std::unexpected(Failure::python());
            Bytes page;
            bool ok = writer.write(d->fields[i].node, field, page);
            // Released before the result is looked at, so success and failure both drop the
            // reference.
            Py_DECREF(field);
            if (!ok) return std::unexpected(std::move(writer.failure).under(d->fields[i].name));
            pages.emplace(d->fields[i].name, std::move(page));
        }
        return pages;
    }
    Bytes page;
    if (!writer.write(tree.root, value, page)) return std::unexpected(std::move(writer.failure));
    pages.emplace(".", std::move(page));
    return pages;
}

namespace {

// A schema holds classes whose functions' globals may hold the schema: the
// collector must see those references to free such a cycle. The classes and
// functions of the cycle clear it; a schema itself is never cleared while in use.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    // The collector may reach an instance whose C++ value is not constructed yet; its members must
    // not be read then.
    if (!nb::inst_ready(self)) return 0;
    const Schema& s = get(self);
    for (const auto& c : s.classes) Py_VISIT(c.ptr());
    for (const auto& c : s.codecs) {
        Py_VISIT(c.encode.ptr());
        Py_VISIT(c.decode.ptr());
    }
    for (const auto& c : s.constructs) {
        for (const auto& d : c.defaults) Py_VISIT(d.ptr());
        for (const auto& f : c.factories) Py_VISIT(f.ptr());
    }
    // Of the objects in `aux`, only the enum members can lead back to a cycle; names and literals
    // are strings, integers and booleans, which refer to nothing.
    for (const auto& a : s.aux) Py_VISIT(a.members.ptr());
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)}, {0, nullptr}};

}  // namespace

void add(nb::module_& m) { nb::class_<Schema>(m, "Schema", "A compiled annotation.", nb::type_slots(slots)); }

bool is_schema(nb::handle h) { return nb::isinstance<Schema>(h); }

// Does not check the type: the handle must already be known to hold a Schema, for example through
// is_schema.
Schema& get(nb::handle h) { return *nb::inst_ptr<Schema>(h); }

nb::object nobody() {
    auto schema = Schema::of(nb::none(), false);
    if (!schema) errors::raise(std::move(schema.error()));
    refs::Ref ref;
    ref.schema = *schema;
    // The ref takes its message node from the same schema it holds, so the index and the tree
    // belong together.
    ref.messages = get(ref.schema).tree.message;
    return nb::cast(std::move(ref), nb::rv_policy::move);
}

}  // namespace tavox::py::schema

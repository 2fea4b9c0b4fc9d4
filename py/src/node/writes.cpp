/*
 * Watches page writes from native code: `add` binds the class and stores its class object, and
 * `make` builds instances from that object, so it has to come after `add`. `shown` goes over a
 * write's pages twice, first looking for the page set to fail and only then recording, so a write
 * that raises here for `fail_on` records nothing. `mutex` guards `fail_on` alone; the list is
 * changed through the Python C API, so callers of `shown` need the interpreter lock.
 */
#include "node/writes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

namespace tavox::py::node::writes {

namespace {

nb::object class_object;  // kept for make()

// The content of a msgpack binary at the start of `page`, when it is one.
std::optional<core::bytes::ByteView> binary(const core::bytes::Bytes& page) {
    if (page.empty()) return std::nullopt;
    std::size_t header, length = 0;
    switch (page[0]) {
        case 0xc4: header = 2; break;
        case 0xc5: header = 3; break;
        case 0xc6: header = 5; break;
        default: return std::nullopt;
    }
    if (page.size() < header) return std::nullopt;
    // The length is big-endian: 0xc5 0x01 0x02 gives (1 << 8) | 2 = 258. The size check above
    // keeps these reads inside the page.
    for (std::size_t i = 1; i < header; ++i) length = (length << 8) | page[i];
    // The subtraction cannot wrap, as the size is at least `header` here. Bytes after the binary
    // are left out of the view.
    if (page.size() - header < length) return std::nullopt;
    return core::bytes::ByteView(page.data() + header, length);
}

// The page whose write raises, if any.
nb::object fail_on(Writes& w) {
    std::lock_guard lock(w.mutex);
    if (!w.fail_on) return nb::none();
    return nb::bytes(reinterpret_cast<const char*>(w.fail_on->data()), w.fail_on->size());
}

void set_fail_on(Writes& w, nb::handle page) {
    std::optional<core::bytes::Bytes> value;
    if (!page.is_none()) {
        PyObject* b = PyUnicode_Check(page.ptr()) ? nullptr : PyBytes_FromObject(page.ptr());
        if (!b) {
            PyErr_Clear();
            throw nb::type_error(
                fmt::format("page is {}, which is not bytes", nb::cast<std::string>(nb::repr(page))).c_str());
        }
        auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b));
        value.emplace(data, data + PyBytes_GET_SIZE(b));
        Py_DECREF(b);
    }
    // Locked only now: the conversion above can run Python code, which must not happen with the
    // mutex held.
    std::lock_guard lock(w.mutex);
    w.fail_on = std::move(value);
}

}  // namespace

void add(nb::module_& m) {
    auto cls = nb::class_<Writes>(
        m, "Writes", nb::is_final(),
        "The pages this node writes, for a test that has to see them.\n\nA test hook, not part of the API: the only way "
        "to watch a write from outside used to be a codec of one's own,\nwhich is an extension point the library does "
        "not otherwise need.");
    cls.def_prop_ro(
        "payloads", [](Writes& w) { return w.payloads; },
        "Every page written since this started watching, in the order they were written.");
    cls.def_prop_rw(
        "fail_on", &fail_on, &set_fail_on, nb::arg("page").none(), "A page whose write raises instead of happening, once.");
    class_object = nb::borrow(cls);
}

nb::object make() {
    nb::object self = nb::inst_alloc(class_object);
    // inst_alloc gives raw storage, so the object is built in place and marked ready only once its
    // list exists.
    auto* w = new (nb::inst_ptr<Writes>(self)) Writes();
    w->payloads = nb::list();
    nb::inst_mark_ready(self);
    return self;
}

void shown(nb::handle hook, const core::store::Pages& pages) {
    if (pages.empty()) return;
    auto& w = *nb::inst_ptr<Writes>(hook);
    {
        std::lock_guard lock(w.mutex);
        if (w.fail_on) {
            for (const auto& [_, page] : pages) {
                auto content = binary(page);
                if (content && std::ranges::equal(*content, *w.fail_on)) {
                    // Cleared before the throw, so a retry of the same page goes through.
                    w.fail_on.reset();
                    throw nb::value_error("value save failed");
                }
            }
        }
    }
    for (const auto& [_, page] : pages)
        if (PyList_Append(w.payloads.ptr(), nb::bytes(reinterpret_cast<const char*>(page.data()), page.size()).ptr()) < 0)
            throw nb::python_error();
}

}  // namespace tavox::py::node::writes

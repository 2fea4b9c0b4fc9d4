/*
 * Draws a node's sixteen-byte incarnation from Python's uuid4, and turns a node id into the
 * package's NodeId, with the incarnation as a UUID and a missing address as None.
 */
#include "node/ids.hpp"

#include <cstring>

namespace tavox::py::node::ids {

core::node::Incarnation incarnation() {
    nb::object bytes = nb::module_::import_("uuid").attr("uuid4")().attr("bytes");
    Py_buffer view;
    if (PyUnicode_Check(bytes.ptr()) || PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) != 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a uuid's bytes are not bytes");
        throw nb::python_error();
    }
    core::node::Incarnation out{};
    // The length is checked before the copy and the buffer released before the throw, so a wrong
    // length neither misreads the buffer nor leaks the view.
    bool ok = view.len == 16;
    if (ok) std::memcpy(out.data(), view.buf, 16);
    PyBuffer_Release(&view);
    if (!ok) throw nb::value_error("a uuid is sixteen bytes");
    return out;
}

nb::object python(const core::node::NodeId& id) {
    nb::dict kwargs;
    kwargs["bytes"] = nb::bytes(reinterpret_cast<const char*>(id.incarnation.data()), 16);
    nb::object uuid = nb::module_::import_("uuid").attr("UUID")(**kwargs);
    nb::object address = id.address ? nb::object(nb::str(id.address->c_str())) : nb::none();
    return nb::module_::import_("tavox").attr("NodeId")(address, uuid);
}

}  // namespace tavox::py::node::ids

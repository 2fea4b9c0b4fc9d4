// The extension module _tavox: every class and function Python sees.
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <tavox/core/quote.hpp>

#include "actor.hpp"
#include "answer.hpp"
#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "inbox.hpp"
#include "node/activation/mod.hpp"
#include "node/client.hpp"
#include "node/cluster/taken.hpp"
#include "node/context.hpp"
#include "node/queries.hpp"
#include "node/schedules.hpp"
#include "node/sending.hpp"
#include "node/system.hpp"
#include "node/writes.hpp"
#include "refs.hpp"
#include "runtime.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"
#include "stores.hpp"

namespace nb = nanobind;
using namespace tavox::py;

namespace {

// A text's UTF-8 bytes; a lone surrogate (which UTF-8 cannot hold) becomes
// bytes that are no UTF-8, which the quoting shows as \xNN.
std::string utf8(nb::str text) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), std::size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

NB_MODULE(_tavox_module, m) {
    m.doc() =
        "The core of tavox.\n\nNothing here is global to the process: everything the core owns hangs off a node "
        "handle, so that a\nsecond interpreter in the same process gets a second core instead of a shared one.";
    // Objects still held by module globals when the interpreter ends are not leaks.
    nb::set_leak_warnings(false);
    errors::add(m);
    awaited::add(m);
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(m.attr("Awaited"));
    actor::add(m);
    node::system::add(m);
    node::client::add(m);
    node::context::add(m);
    node::schedules::add(m);
    node::writes::add(m);
    refs::add(m);
    node::sending::add();
    runtime::add(m);
    schema::add(m);
    answer::add(m);
    stores::add(m);
    actor::add_function(m);
    m.def("replicas", &node::queries::replicas, nb::arg("actor"), nb::arg("key"), nb::arg("nodes"), nb::arg("count").none(),
          "The nodes that keep `key` among `nodes`, the first being the one the ring gives it to.\n\nA test hook, not "
          "part of the API: it is how a test says which node to take away.");
    m.def("nobody", &schema::nobody,
          "The ref that reaches nobody, which is the `reply_to` of an `Askable` that no `ask` sent.");
    // The log lines of the package show what peers sent through these: the
    // one quoting of the core, so that no name, address or reason can break
    // a line or drive a terminal.
    m.def(
        "_token", [](nb::str text) { return tavox::core::quote::token(utf8(text)); }, nb::arg("text"),
        "`text` as it is when it is one plain word, else quoted with escapes.\n\nFor a name or an address in a "
        "line of the log.");
    m.def(
        "_escaped", [](nb::str text) { return tavox::core::quote::escape(utf8(text)); }, nb::arg("text"),
        "`text` with its control characters escaped.\n\nFor a text that ends a line of the log.");
    signature::function(m, "_token", "_token(text, /)");
    signature::function(m, "_escaped", "_escaped(text, /)");
    signature::function(m, "replicas", "replicas(actor, key, nodes, count)");
    signature::function(m, "nobody", "nobody()");
    callback::add(m);
    inbox::add(m);
    node::activation::add(m);
    node::cluster::add(m);
}

// The exception classes, the type objects and nanobind's own state are made
// once per process: a second interpreter would share them, so a module object
// made for one is refused before any of them is touched. The check is the
// first exec slot, ahead of nanobind's own.
namespace {

int main_interpreter_only(PyObject*) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "tavox runs in the main interpreter only: import it there, not in a subinterpreter");
    return -1;
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__tavox(void) {
    static PyModuleDef def;
    static std::vector<PyModuleDef_Slot> slots;
    if (slots.empty()) {
        auto* inner = reinterpret_cast<PyModuleDef*>(PyInit__tavox_module());
        if (!inner) return nullptr;
        slots.push_back({Py_mod_exec, reinterpret_cast<void*>(main_interpreter_only)});
        for (auto* slot = inner->m_slots; slot && slot->slot; ++slot) slots.push_back(*slot);
        slots.push_back({0, nullptr});
        def = PyModuleDef{PyModuleDef_HEAD_INIT, "_tavox", inner->m_doc, inner->m_size, inner->m_methods,
                          slots.data(), inner->m_traverse, inner->m_clear, inner->m_free};
    }
    return PyModuleDef_Init(&def);
}

// The extension module _tavox: every class and function Python sees.
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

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

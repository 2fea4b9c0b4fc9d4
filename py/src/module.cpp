// The extension module _tavox: every class and function Python sees.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "node/callback.hpp"
#include "node/inbox.hpp"
#include "runtime.hpp"
#include "node/system.hpp"
#include "refs.hpp"
#include "schema/mod.hpp"

namespace nb = nanobind;
using namespace tavox::py;

NB_MODULE(_tavox, m) {
    m.doc() =
        "The core of tavox.\n\nNothing here is global to the process: everything the core owns hangs off a node "
        "handle, so that a\nsecond interpreter in the same process gets a second core instead of a shared one.";
    // Objects still held by module globals when the interpreter ends are not leaks.
    nb::set_leak_warnings(false);
    errors::add(m);
    node::add_system(m);
    refs::add(m);
    runtime::add(m);
    node::callback::add(m);
    node::inbox::add(m);
    schema::add(m);
    m.def("nobody", &refs::nobody,
          "The ref that reaches nobody, which is the `reply_to` of an `Askable` that no `ask` sent.");
}

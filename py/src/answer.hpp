// The answer of one call of the SQL store, as asyncio awaits it: the future
// a task waits on, and its own awaitable and iterator, in place of a future
// of the loop (which takes a Python call to make, and more objects). The
// store's call hands it out inside an `Awaited`, as every awaitable of the
// module is. Settled or cancelled, it schedules the callbacks of those
// waiting on the loop, as a future does.
#pragma once

#include <nanobind/nanobind.h>

namespace tavox::py::answer {

namespace nb = nanobind;

// Makes the type; it is not added to the module's namespace.
void add(nb::module_& m);

// A new, unsettled answer awaited on `loop`.
nb::object make(nb::handle loop);

// Whether it is settled: answered, failed or cancelled.
bool done(PyObject* answer);

// Settles it with a value or with an exception instance and schedules the
// callbacks of those waiting; a failure to schedule one goes to the loop's
// exception handler and the others are still scheduled. Only for an answer
// not settled yet.
void resolve(PyObject* answer, PyObject* value);
void fail(PyObject* answer, PyObject* exception);

}  // namespace tavox::py::answer

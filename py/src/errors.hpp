// The exception classes of the module and the conversion of schema failures.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "schema/failure.hpp"

namespace tavox::py::errors {

namespace nb = nanobind;

PyObject* schema_error();
PyObject* not_started();
PyObject* unknown_actor();
PyObject* mailbox_full();
PyObject* unavailable();
PyObject* refused();
PyObject* message_too_large();
PyObject* reentrancy_error();
PyObject* actor_failed();
PyObject* fencing();

// Adds the nine exception classes to the module, in their order.
void add(nb::module_& m);

// Sets the Python exception a C++ exception stands for: nanobind's built-in
// exceptions by their class, anything else as RuntimeError.
void restore(const std::exception& e);

// Sets the Python exception a failure stands for.
void set(schema::failure::Failure&& failure);
// Sets it and throws, for code that runs under nanobind.
[[noreturn]] void raise(schema::failure::Failure&& failure);

}  // namespace tavox::py::errors

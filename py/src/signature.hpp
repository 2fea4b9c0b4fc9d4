// Text signatures for what the module's classes and functions show Python:
// a function bound by nanobind stays where it is, behind a method or function
// of CPython's own whose documentation starts with the text signature, so that
// `inspect.signature` and `help` read it, and which refuses the parameters the
// signature makes positional-only when they are given by keyword.
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

namespace tavox::py::signature {

namespace nb = nanobind;

// The method `name` of `cls`, bound by nanobind, with the text signature
// `text` ("name($self, a, /, *, b=None)"); its documentation is kept.
void method(nb::handle cls, const char* name, const char* text);
// `method` of each (name, text signature).
void methods(nb::handle cls, std::initializer_list<std::pair<const char*, const char*>> texts);
// The same for a class method (`text` names `$cls` first).
void class_method(nb::handle cls, const char* name, const char* text);
// The module function `name`, bound by nanobind ("name(a, /, b)").
void function(nb::module_& module, const char* name, const char* text);
// The constructor of `cls`, whose docstring starts with its text signature:
// its `__new__` and `__init__`, bound by nanobind, become CPython builtins,
// so that `inspect` reads the class's own signature. `__init__` takes any
// arguments and does nothing.
void constructor(nb::handle cls);
// The method `name` of `cls` as a CPython method of its own, called without
// nanobind's dispatch: for the calls every ask makes. `text` is its text
// signature, `doc` its documentation.
using Fast = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
void fast(nb::handle cls, const char* name, const char* text, const char* doc, Fast function);
// The one argument of a call to `function`, given by position or as `name`;
// null with TypeError set when the call gives anything else.
PyObject* single(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames);
// The initialiser of `cls`, bound by nanobind, behind a slot wrapper of
// CPython's own, so that `inspect` reads the class's own text signature,
// which is `text` ("Name(a, /)"): its positional-only parameters are refused
// by keyword.
void initializer(nb::handle cls, const char* text);

}  // namespace tavox::py::signature

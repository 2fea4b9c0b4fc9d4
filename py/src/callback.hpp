// One-shot continuations: native closures that asyncio calls through a
// Python-callable `Callback`, each at most once, on the loop thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include <nanobind/nanobind.h>

namespace tavox::py::callback {

namespace nb = nanobind;

// Given the tuple of positional arguments of the call. A Python error is
// raised as nb::python_error (or any nanobind exception).
using Closure = std::move_only_function<void(nb::handle args)>;

struct Callback {
    std::mutex mutex;
    std::optional<Closure> closure;
};

// Registers the class; it is not added to the module's namespace.
void add(nb::module_& m);

// A new Callback object holding the closure.
nb::object make(Closure closure);
// A Callback whose closure ignores the arguments of the call: for call_soon and call_later.
nb::object bare(std::move_only_function<void()> closure);
// A future's done() and cancelled(), raising what they raise.
bool done(nb::handle future);
bool cancelled(nb::handle future);
// A future's set_result(value) and set_exception(error), raising what they raise.
void resolve(nb::handle future, nb::handle value);
void fail(nb::handle future, nb::handle error);

// Registers a Callback on the future that hands the finished future to `closure`.
void when_done(nb::handle future, std::move_only_function<void(nb::handle)> closure);

}  // namespace tavox::py::callback

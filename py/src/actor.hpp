// Actor types: the `actor` decorator, the definition of a type (its name,
// body, schemas and options) and the classes Actor and DefaultedActor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nanobind/nanobind.h>
#include <tavox/core/backoff.hpp>

#include "collections/mod.hpp"

namespace tavox::py::actor {

namespace nb = nanobind;
using core::backoff::Backoff;
using core::backoff::Duration;

enum class Write : std::uint8_t { One = 0, Majority = 1, All = 2 };

// Confirmed states reach the durable store at once ("write").
struct Through {
    bool operator==(const Through&) const = default;
};
// Absent: not durable; Through: write-through; a Duration: the flush period.
using Durable = std::optional<std::variant<Through, Duration>>;

struct Options {
    bool pinned = false;
    std::uint64_t replicas = 3;
    Write write = Write::Majority;
    std::optional<std::uint64_t> mailbox;
    bool wait = false;  // on_full "wait"
    std::optional<Duration> idle_after, ask_timeout, write_timeout;
    std::optional<Backoff> backoff;
    Durable durable;
};

struct Definition {
    std::string name;  // module:qualname
    nb::object body;
    nb::object state;    // Schema
    nb::object message;  // Schema
    Options options;
    bool defaulted = false;  // has an initial state, possibly None
    nb::object initial;
    // The native body of a built-in collection type; its keys run no Python.
    std::shared_ptr<const collections::Native> native;
    // Made by `configured`: another type's body under a count and level of its own.
    bool configured = false;
};

using Shared = std::shared_ptr<const Definition>;

struct Actor {
    Shared definition;
};
struct DefaultedActor {
    Shared definition;
};

void add(nb::module_& m);
// The function `actor`.
void add_function(nb::module_& m);
// The class a body's parameter is annotated with (Context), given by the node
// once it has made it.
void annotated_with(nb::handle context);

// A timedelta as a duration; ValueError "{} is {}, which is negative".
Duration period(const char* name, nb::handle value);
// An unsigned integer of at most `most`, naming the argument: TypeError for
// another type (a bool too), OverflowError out of range.
std::uint64_t count(const char* name, nb::handle value, std::uint64_t most = UINT64_MAX);
Backoff backed_off(nb::handle settings);
Write written(std::string_view text);
std::string_view write_name(Write w);
nb::object timedelta(Duration d);

// The definition of an actor type object; TypeError for anything else.
Shared of(nb::handle object);
// Null when the object is not an actor type (no exception set).
const Shared* find(nb::handle object);
nb::object object(Shared definition);

}  // namespace tavox::py::actor

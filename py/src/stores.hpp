// The built-in durable store `SQL`: the store protocol over the record store
// of tavox_store, in PostgreSQL, MySQL/MariaDB or SQLite. An entered store
// has threads and a loop inbox of its own: Python's calls run on those
// threads and answer on the loop it was entered on, and a joined node's store
// requests run there too, without Python or the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nanobind/nanobind.h>
#include <tavox/node/replication/service/storing.hpp>
#include <tavox/store/store.hpp>

#include "inbox.hpp"
#include "runtime.hpp"

namespace tavox::py::stores {

namespace nb = nanobind;

using ::tavox::node::replication::service::Carried;
using ::tavox::node::replication::service::Storing;

struct Desk;

// The state of an entered store. The record store is declared last, so that
// it goes before the threads it runs on.
struct Open {
    std::shared_ptr<runtime::Threads> threads;
    std::shared_ptr<py::inbox::Bell> bell;
    std::shared_ptr<Desk> desk;  // Python's calls on their way to the threads and back
    nb::object event_loop;  // touched on the loop thread only
    std::shared_ptr<store::Sql> store;
};

// The native part of an `SQL` object, shared with the cluster bridge.
struct State {
    std::mutex mutex;  // held only to look at, take out or put in `open`
    std::optional<Open> open;
};

struct Sql {
    std::string url;
    std::shared_ptr<State> state;
};

// What a node's store request takes of an entered store.
struct Shares {
    std::shared_ptr<store::Sql> store;
    std::shared_ptr<runtime::Threads> threads;
};

void add(nb::module_& m);

// An `SQL` object, or one of a subclass.
bool is_sql(nb::handle object);
// The native part of an `SQL` object, for the cluster bridge (on the loop).
std::shared_ptr<State> state_of(nb::handle sql);
// From any thread: shares of the entered store, or none when it is not open.
std::optional<Shares> shares(State& state);

// The answer to a node's store request: its request id and result. It is
// called on the store's threads and must not wait.
using Answer = std::move_only_function<void(std::uint64_t id, Carried result)>;

// Runs a node's store request on the store's threads under the request's
// time limit and hands the result to `answer`. Called from the node task,
// without Python; it never waits.
void carry(Shares shares, Storing request, Answer answer);

inline constexpr const char* not_open = "the store is not open: use it inside async with";

}  // namespace tavox::py::stores

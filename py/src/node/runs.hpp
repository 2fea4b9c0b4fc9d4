// Which asyncio task runs which activation, and which run of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nanobind/nanobind.h>

namespace tavox::py::node::runs {

namespace nb = nanobind;

struct Reader {
    nb::object task;
    nb::object activation;
    std::uint64_t run = 0;
};

class Runs {
public:
    void enter(nb::handle task, nb::handle activation, std::uint64_t run);
    void leave(nb::handle task);
    // The current asyncio task, or nothing.
    nb::object current();
    // The activation and run number the current task executes.
    std::optional<std::pair<nb::object, std::uint64_t>> running();
    std::size_t size();

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Reader> readers_;
    // How many readers there are, read without the lock: most tasks that ask
    // run no body, and then the current task is not asked for.
    std::atomic<std::size_t> count_{0};
    nb::object current_task_;
};

}  // namespace tavox::py::node::runs

// A value behind its own mutex: the node's tables are each locked alone.
#pragma once

#include <mutex>

namespace tavox::py::node::locked {

template <class T>
struct Locked {
    std::mutex mutex;
    T value;
};

}  // namespace tavox::py::node::locked

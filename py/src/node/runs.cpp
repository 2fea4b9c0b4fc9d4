/*
 * Keeps a mutex-guarded table from the address of an asyncio task to the activation and run it
 * executes. `enter` adds or replaces an entry, `leave` removes it, and `running` looks up the task
 * that asyncio names as current. Each entry holds a reference to its task, so the address cannot
 * be reused by another task while it is a key.
 */
#include "node/runs.hpp"

namespace tavox::py::node::runs {

void Runs::enter(nb::handle task, nb::handle activation, std::uint64_t run) {
    // Declared outside the locked block, so the replaced references are dropped after the mutex is
    // released: dropping one may run Python code that comes back here.
    Reader replaced;
    {
        std::lock_guard lock(mutex_);
        auto& entry = readers_[std::uintptr_t(task.ptr())];
        replaced = std::exchange(entry, Reader{nb::borrow(task), nb::borrow(activation), run});
        count_.store(readers_.size(), std::memory_order_relaxed);
    }
}

void Runs::leave(nb::handle task) {
    Reader removed;
    {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(std::uintptr_t(task.ptr()));
        if (it == readers_.end()) return;
        removed = std::move(it->second);
        readers_.erase(it);
        count_.store(readers_.size(), std::memory_order_relaxed);
    }
}

nb::object Runs::current() {
    if (!current_task_) {
        PyObject* asyncio = PyImport_ImportModule("asyncio");
        if (!asyncio) {
            PyErr_Clear();
            return {};
        }
        PyObject* f = PyObject_GetAttrString(asyncio, "current_task");
        Py_DECREF(asyncio);
        if (!f) {
            PyErr_Clear();
            return {};
        }
        current_task_ = nb::steal(f);
    }
    PyObject* task = PyObject_CallNoArgs(current_task_.ptr());
    if (!task) {
        // `current_task` raises when no event loop runs in this thread; that counts as no task.
        PyErr_Clear();
        return {};
    }
    if (task == Py_None) {
        Py_DECREF(task);
        return {};
    }
    return nb::steal(task);
}

std::optional<std::pair<nb::object, std::uint64_t>> Runs::running() {
    if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    nb::object task = current();
    if (!task) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = readers_.find(std::uintptr_t(task.ptr()));
    if (it == readers_.end()) return std::nullopt;
    return std::pair{it->second.activation, it->second.run};
}

std::size_t Runs::size() {
    std::lock_guard lock(mutex_);
    return readers_.size();
}

}  // namespace tavox::py::node::runs

// The loop inbox: the only road from the transport threads to Python. A
// transport thread queues a closure and, when the queue was not flagged yet,
// writes one byte to a socket whose other end the loop watches; the loop
// takes the whole queue and runs it in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nanobind/nanobind.h>

namespace tavox::py::inbox {

namespace nb = nanobind;

// Runs on the loop thread with the interpreter lock held; a Python error is
// raised as nb::python_error.
using Closure = std::move_only_function<void()>;

struct Pending {
    std::mutex mutex;
    std::vector<Closure> closures;
    bool rung = false;  // a wake-up byte was sent and the list not yet taken
    std::uint64_t queued = 0;  // the weight of `closures`
    // The weight of what was pushed and has not yet run to its end, and the
    // most it has been: what the transport waits on the loop with.
    std::atomic<std::uint64_t> weight{0};
    std::atomic<std::uint64_t> most{0};
};

// The transport end, shared by everything that pushes.
class Bell {
public:
    Bell(std::shared_ptr<Pending> pending, int fd) : pending_(std::move(pending)), fd_(fd) {}
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;
    ~Bell();

    // From any thread, without the interpreter lock; never fails. A closure
    // pushed after the loop end closed is never run. `weight`: about the
    // bytes it holds, counted until it has run.
    void push(Closure closure, std::uint64_t weight = 0);
    std::uint64_t weight() const { return pending_->weight.load(std::memory_order_relaxed); }
    std::uint64_t most() const { return pending_->most.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<Pending> pending_;
    int fd_;
};

// The loop end: the Python object the loop calls when the socket is readable.
struct Reader {
    std::shared_ptr<Pending> pending;
    nb::object socket;

    // Runs everything queued; never raises.
    static void run(Pending& pending, nb::handle loop);
    // One receive of the fallback chain.
    static void receive(nb::handle reader, nb::handle loop);
};

void add(nb::module_& m);

// Opens the inbox on the running loop; a failure is raised.
std::shared_ptr<Bell> open(nb::handle loop);

// Hands a closure's error to the loop's exception handler; the handler's own
// failure goes to the unraisable hook.
void report(nb::handle loop, nb::python_error& error);

// asyncio.get_running_loop(); raises as it does.
nb::object current_loop();

}  // namespace tavox::py::inbox

#include "runtime.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nanobind/stl/shared_ptr.h>

#include "inbox.hpp"
#include "owned.hpp"
#include "signature.hpp"

namespace tavox::py::runtime {

namespace {

// Keeps its engine's count of live tasks while the task's frame exists.
struct Alive {
    std::shared_ptr<Engine> engine;
    explicit Alive(std::shared_ptr<Engine> e) : engine(std::move(e)) { engine->tasks.fetch_add(1); }
    Alive(const Alive&) = delete;
    ~Alive() { engine->tasks.fetch_sub(1); }
};

asio::awaitable<void> counted(std::shared_ptr<Engine> engine, asio::awaitable<void> task) {
    Alive alive(std::move(engine));
    co_await std::move(task);
}

// How long a worker looks for work after its last handler: a loopback round
// trip between two nodes, through a peer's loop, or to a database, with room.
constexpr std::chrono::microseconds spin{150};

// Runs the context's handlers until it stops, sleeping only after `spin`
// without one. poll() also asks the reactor, without waiting, for what
// became ready, so input, timers and posts from other threads are all seen
// while it spins; run_one() sleeps until one of them comes. Between two
// looks it yields: a thread runnable on the same processor (often the loop
// it just woke, which the kernel puts beside its waker) runs at once rather
// than waiting for the spin to be preempted.
void work(asio::io_context& context) {
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    for (;;) {
        if (context.poll() != 0) {
            last = clock::now();
            continue;
        }
        if (context.stopped()) return;
        if (clock::now() - last < spin) {
            std::this_thread::yield();
            continue;
        }
        if (context.run_one() == 0) return;
        last = clock::now();
    }
}

}  // namespace

Engine::Engine(std::size_t workers) {
    contexts.reserve(workers);
    // One thread runs each: its scheduler skips the hand-over between threads.
    for (std::size_t i = 0; i < workers; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
}

Threads::Threads(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
    guards_.reserve(engine_->contexts.size());
    for (auto& context : engine_->contexts) guards_.push_back(asio::make_work_guard(*context));
}

std::shared_ptr<Threads> Threads::start(std::optional<std::uint64_t> count) {
    std::size_t workers = count ? std::size_t(*count) : std::max(1u, std::thread::hardware_concurrency());
    std::shared_ptr<Threads> threads;
    try {
        auto engine = std::make_shared<Engine>(workers);
        threads.reset(new Threads(engine));
        threads->threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            // Each worker keeps the engine alive: the last one to leave frees it.
            threads->threads_.emplace_back([engine, i] { work(*engine->contexts[i]); });
        }
    } catch (const std::system_error& e) {
        throw nb::builtin_exception(nb::exception_type::runtime_error,
                                    fmt::format("the transport did not start: {}", e.what()).c_str());
    }
    return threads;
}

Threads::~Threads() {
    guards_.clear();
    for (auto& context : engine_->contexts) context->stop();
    for (auto& t : threads_) t.detach();
}

asio::any_io_executor Threads::executor() { return engine_->contexts[engine_->turn()]->get_executor(); }

net::spawn::Handle Threads::spawn(asio::awaitable<void> task) { return spawner().spawn(std::move(task)); }

net::spawn::Handle Spawner::spawn(asio::awaitable<void> task) const {
    return net::spawn::spawn(engine_->contexts[worker_]->get_executor(), counted(engine_, std::move(task)));
}

namespace {

// The test hook `_relay`: each item handed to `receiver` on `loop` from a
// transport thread, through an inbox of its own.
void relay(Runtime& self, nb::handle loop, nb::sequence items, nb::handle receiver) {
    auto bell = inbox::open(loop);
    auto kept = std::make_shared<std::vector<owned::Owned>>();
    for (nb::handle item : items) kept->push_back(owned::Owned::borrow(item.ptr()));
    auto to = std::make_shared<owned::Owned>(owned::Owned::borrow(receiver.ptr()));
    self.threads->spawn([](std::shared_ptr<inbox::Bell> bell,
                           std::shared_ptr<std::vector<owned::Owned>> kept,
                           std::shared_ptr<owned::Owned> to) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kept->size(); ++i)
            bell->push([kept, to, i] { nb::handle(to->get())(nb::handle((*kept)[i].get())); });
        co_return;
    }(std::move(bell), std::move(kept), std::move(to)));
}

}  // namespace

void add(nb::module_& m) {
    auto cls = nb::class_<Runtime>(m, "Runtime",
                                   "Runtime(*, threads)\n--\n\n"
                                   "Threads for the transport of the systems and clients given it.\n\n"
                                   "Every system or client given the same `Runtime` runs its connections on these "
                                   "threads; one\nwithout a `Runtime` starts threads of its own when it joins a "
                                   "cluster. The threads go when the\nlast system, client or `Runtime` holding "
                                   "them lets go.\n\n`threads` is the number of worker threads.");
    cls.def(
        "__init__",
        [](Runtime* self, std::uint64_t threads) {
            if (threads == 0) throw nb::value_error("threads is 0, and the transport needs at least one");
            new (self) Runtime{Threads::start(threads)};
        },
        nb::kw_only(), nb::arg("threads"));
    cls.def(
        "_tasks", [](const Runtime& self) { return self.threads->tasks(); },
        "How many tasks are alive on these threads, for a test that looks at what a system left behind.");
    cls.def(
        "_relay", &relay,
        nb::arg("loop"), nb::arg("items"), nb::arg("receiver"),
        "Hand each of `items` to `receiver` on `loop`, each pushed from a transport thread through an inbox\nof "
        "its own, which goes once the last is pushed.\n\nA test hook, not part of the API.");
    signature::initializer(cls, "Runtime(*, threads)");
    signature::methods(cls, {
                                {"_tasks", "_tasks($self)"},
                                {"_relay", "_relay($self, loop, items, receiver)"},
                            });
}

bool is_runtime(nb::handle h) { return nb::isinstance<Runtime>(h); }

std::shared_ptr<Threads> threads_of(nb::handle runtime) { return nb::inst_ptr<Runtime>(runtime)->threads; }

}  // namespace tavox::py::runtime

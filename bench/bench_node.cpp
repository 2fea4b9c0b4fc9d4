// Asks between two node tasks over loopback (a client asking, a member whose
// host answers at once), against the transport's raw round trip measured in
// the same run: an envelope sent from one endpoint to another and straight
// back, driven the same way.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <asio/io_context.hpp>

#include "tavox/net/endpoint.hpp"
#include "tavox/node/node/running.hpp"

#include "../node/tests/node/threads.hpp"

using namespace tavox;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int threads = 4;
constexpr std::size_t size = 100;

// Both measurements default-construct this, which gives them the same number of threads.
struct Threads : test::Threads {
    Threads() : test::Threads(threads) {}
};

// Completions counted where they land, and the driver woken on them.
// The driver is woken every `every` completions, so that a full window is
// refilled in batches rather than one ask per wake-up.
struct Done {
    // Only ever grows. The release increment pairs with the acquire loads in `drive`, and callers
    // compare against a value read earlier instead of resetting it.
    std::atomic<std::uint64_t> count{0};
    // Stays 1 while round trips go one at a time, so each completion wakes the driver; `drive`
    // raises it for the windowed part. It is a divisor and must not be 0.
    std::atomic<std::uint64_t> every{1};
    void one() {
        // `fetch_add` returns the old value, so `n` includes this completion. With `every` at 125
        // the driver is woken at totals of 125, 250, 375 and so on. One notification is enough,
        // since the driver is the only waiter.
        auto n = count.fetch_add(1, std::memory_order_release) + 1;
        if (n % every.load(std::memory_order_relaxed) == 0) count.notify_one();
    }
};

struct Figures {
    double p50_us = 0, p99_us = 0, one_rate = 0, many_rate = 0;
};

// Round trips one at a time, then `window` in flight.
template <class Send>
Figures drive(Done& done, Send send, std::uint64_t singles, std::uint64_t many, std::uint64_t window) {
    // `send` only starts a round trip; its completion must reach `done.one()` once, from another
    // thread. `singles` must be at least 1, because the percentiles index into `times`.
    Figures f;
    std::vector<double> times;
    times.reserve(singles);
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < singles; ++i) {
        // Read before sending: the answer can land before the wait begins, and a count read after
        // that would leave the driver waiting for a completion that had already happened.
        auto before = done.count.load(std::memory_order_acquire);
        auto t0 = Clock::now();
        send(i);
        while (done.count.load(std::memory_order_acquire) == before) done.count.wait(before);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    f.one_rate = singles / std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(times.begin(), times.end());
    // Percentiles are picked by index from the sorted times: of 20,000, entry 10,000 is the p50
    // and entry 19,800 the p99.
    f.p50_us = times[times.size() / 2];
    f.p99_us = times[times.size() * 99 / 100];

    // A window of 1,000 gives batches of 125. The lower bound keeps `every` above 0 for windows
    // under 8.
    const std::uint64_t batch = std::max<std::uint64_t>(1, window / 8);
    done.every = batch;
    // The round trips of the first part are already in the count, so the windowed part measures
    // from here.
    auto base = done.count.load();
    start = Clock::now();
    for (std::uint64_t i = 0; i < many; ++i) {
        // `i` asks are sent and the difference in counts has come back, so this is the number in
        // flight. At `i` = 1,000 with none back the window is full, and the driver waits until at
        // most 875 are in flight. The unsigned subtraction holds because completions cannot
        // outnumber sends.
        if (i - (done.count.load(std::memory_order_acquire) - base) >= window) {
            // Full: wait until a batch has come back.
            for (auto c = done.count.load(std::memory_order_acquire); i - (c - base) > window - batch;
                 c = done.count.load(std::memory_order_acquire))
                done.count.wait(c);
        }
        // Numbers continue after the first part, so no index is used twice within one `drive`.
        send(singles + i);
    }
    while (done.count.load() - base < many) std::this_thread::sleep_for(100us);
    // The time includes draining the last window. That drain polls every 100 us, because
    // completions short of a full batch wake nobody.
    f.many_rate = many / std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

net::endpoint::Config endpoint_config(bool listen) {
    net::endpoint::Config c;
    // Port 0 lets the system pick a free port; peers learn the real one from the started endpoint.
    if (listen) c.bind = "127.0.0.1:0";
    // The list is present but empty, as it is in `asks`, so both measurements run under the same
    // codec setting.
    c.codecs = std::vector<net::compress::Name>{};
    return c;
}

// The transport alone: A sends on "actors", B's task sends the payload back.
Figures raw(std::uint64_t singles, std::uint64_t many, std::uint64_t window) {
    // Declared first and so destroyed last, after the endpoints that run on its context.
    Threads t;
    auto a = std::move(*t.wait(net::endpoint::Endpoint::start(endpoint_config(true))));
    auto b = std::move(*t.wait(net::endpoint::Endpoint::start(endpoint_config(true))));
    Done done;
    std::atomic<bool> stop{false};
    // The lambda captures nothing and takes references as parameters: a coroutine keeps its
    // parameters in its own frame, while captures would live in the closure object.
    auto echo = [](net::endpoint::Endpoint& e, std::atomic<bool>& stop) -> asio::awaitable<void> {
        while (!stop) {
            auto item = co_await e.recv();
            if (!item || !*item) break;
            auto& r = **item;
            (void)e.sender().send(net::pool::Node{*r.from}, "replies", r.payload);
        }
    };
    // Each item that arrives at A is taken as one completed round trip; the payload is not looked
    // at.
    auto count = [](net::endpoint::Endpoint& e, Done& done, std::atomic<bool>& stop) -> asio::awaitable<void> {
        while (!stop) {
            auto item = co_await e.recv();
            if (!item || !*item) break;
            done.one();
        }
    };
    // Both tasks refer to this frame's endpoints and counters: they are
    // waited for below, before any of those goes.
    auto echoed = asio::co_spawn(t.context(), echo(b, stop), asio::use_future);
    auto counted = asio::co_spawn(t.context(), count(a, done, stop), asio::use_future);
    core::bytes::Bytes payload(size, 7);
    auto to = net::pool::Node{b.sender().node()};
    auto f = drive(done, [&](std::uint64_t) { (void)a.sender().send(to, "actors", payload); }, singles, many, window);
    // `stop` is read only between items, so a task suspended in `recv` does not notice it. The
    // endpoints are therefore closed before the futures are waited on.
    stop = true;
    t.wait(a.close(true));
    t.wait(b.close(true));
    // `get` also rethrows an exception that ended the task.
    echoed.get();
    counted.get();
    return f;
}

// A host that answers every ask at once, and counts what settles.
class Host final : public node::node::Host {
public:
    // `done` may be null: the member's host answers asks and has nothing to count, while the
    // client's host counts.
    explicit Host(Done* done) : done_(done) {}
    // Only a `Deliver` that carries a reply target is answered. The message itself is moved into
    // the answer, so 100 bytes travel each way, as in the raw echo.
    void hand(const node::node::Node& node, core::mailbox::Command command) override {
        if (auto* d = std::get_if<core::mailbox::Deliver>(&command); d && d->reply)
            node.answer(std::move(*d->reply), core::outcome::Value{std::move(d->message)});
    }
    // The outcome is not examined: a failed ask also counts and frees its place in the window.
    void settle(std::int64_t, core::outcome::Outcome) override {
        if (done_) done_->one();
    }
    void members(std::vector<node::node::Member>) override {}
    void meet(const node::node::Node&, std::string) override {}
    // Confirmed at once under the same actor and key, as this host has nothing to prepare.
    void attach(const node::node::Node& node, std::string actor, std::string key) override {
        node.attached(std::move(actor), std::move(key));
    }
    void release(std::string, std::string) override {}
    void cancel(std::string_view, std::string_view, const core::node::Target&) override {}
    void removed() override {}
    void observe(node::events::Event) override {}
    // Storing is refused, but under the request's id, so that the node still gets an answer to it.
    void store(const node::node::Node& node, node::replication::service::Storing request) override {
        node.ask(node::node::ask::Carried{request.id, std::unexpected(std::string("no store"))});
    }

private:
    // Borrowed. The `Done` in `asks` has to outlive both running nodes.
    Done* done_;
};

Figures asks(std::uint64_t singles, std::uint64_t many, std::uint64_t window) {
    Threads t;
    Done done;
    auto member_config = node::node::Cluster::at("127.0.0.1:0");
    member_config.codecs = std::vector<net::compress::Name>{};
    node::node::Kind kind{"t", std::nullopt, std::nullopt, 1, false, core::replication::owner::Level::one};
    auto member = std::move(*t.wait(
        node::node::Running::start(member_config, {kind}, std::make_shared<Host>(nullptr), true)));
    auto client_config = node::node::Cluster::at("");
    client_config.codecs = std::vector<net::compress::Name>{};
    // The member listens on port 0, so its address exists only after it has started; that is why
    // the client is configured second.
    client_config.seeds = {*member.node().id().address};
    auto client =
        std::move(*t.wait(node::node::Running::start(client_config, {}, std::make_shared<Host>(&done), false)));
    const auto& node = client.node();
    core::bytes::Bytes payload(size, 7);
    // As many keys as the window is wide: any 1,000 asks in a row go to 1,000 different keys, and
    // ask 1,000 returns to `k0`.
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back("k" + std::to_string(i));
    auto f = drive(
        done,
        [&](std::uint64_t i) {
            (void)node.deliver("t", keys[i % keys.size()], payload,
                               core::node::Target{core::node::Reply{node.id(), std::int64_t(i)}}, {});
        },
        singles, many, window);
    // Both nodes are taken down before `done` and the hosts' pointer to it go out of use. `node`
    // refers into the client and is not used after this.
    t.wait(node::node::Running::crash(std::move(client)));
    t.wait(node::node::Running::crash(std::move(member)));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t singles = 20'000, many = 600'000, window = 1000;
    // "asks": the node side alone, for a profiler.
    if (argc > 1 && std::string(argv[1]) == "asks") {
        // A short first part is enough here, since only the windowed rate is printed.
        auto f = asks(1000, 2'000'000, window);
        // The cast matches `%llu` where `std::uint64_t` is `unsigned long`.
        std::printf("bench_node: asks per second, %llu in flight: %.0f\n", (unsigned long long)window, f.many_rate);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "raw") {
        auto f = raw(1000, 2'000'000, window);
        std::printf("bench_node: raw round trips per second, %llu in flight: %.0f\n", (unsigned long long)window,
                    f.many_rate);
        return 0;
    }
    // The two run one after the other, each with its own threads, so neither competes with the
    // other for processors.
    auto base = raw(singles, many, window);
    auto node = asks(singles, many, window);
    // Above 1 the ask is slower than the raw round trip; for the two rates printed next, slower
    // shows as a ratio below 1.
    std::printf("bench_node: one ask at a time: p50 %.1f us, p99 %.1f us (raw round trip p50 %.1f us, p99 %.1f us); "
                "p50 ratio %.2f\n",
                node.p50_us, node.p99_us, base.p50_us, base.p99_us, node.p50_us / base.p50_us);
    std::printf("bench_node: asks per second, 1 in flight: %.0f (raw round trips %.0f); ratio %.2f\n", node.one_rate,
                base.one_rate, node.one_rate / base.one_rate);
    std::printf("bench_node: asks per second, %llu in flight: %.0f (raw round trips %.0f); ratio %.2f\n",
                (unsigned long long)window, node.many_rate, base.many_rate, node.many_rate / base.many_rate);
}

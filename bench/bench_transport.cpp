// Envelopes one way between two endpoints over loopback, against plain Asio
// TCP moving the same bytes in large writes in the same run.
#include <atomic>
#include <string>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>

#include "tavox/net/endpoint.hpp"

using namespace tavox::net;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int threads = 4;

// Runs the coroutine that make returns on a pool of four threads, blocks until it ends and returns
// its value. An exception thrown in it travels through the promise and is thrown again from
// result.get() in the caller.
template <class F>
auto on_threads(F make) {
    asio::io_context ctx(threads);
    using T = typename decltype(make(ctx.get_executor()))::value_type;
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(ctx, make(ctx.get_executor()), [&](std::exception_ptr e, T v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v));
        // Ends run() on all the threads even if other work is still pending on the context. The
        // promise is set first, so the result is ready once the threads are joined.
        ctx.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    for (auto& t : pool) t.join();
    return result.get();
}

// Seconds to move `total` bytes over one loopback TCP connection.
double plain_tcp(std::uint64_t total) {
    return on_threads([total](asio::any_io_executor ex) -> asio::awaitable<double> {
        // Port 0 lets the system pick a free port, which local_endpoint() then reports. The
        // connect can finish before the accept because the listening socket queues it.
        tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        tcp::socket out(ex);
        co_await out.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto in = co_await acceptor.async_accept(asio::use_awaitable);
        out.set_option(tcp::no_delay(true));
        auto start = Clock::now();
        // The lambda captures nothing and takes its values as parameters, which live in the
        // coroutine's frame. Captures would die with the temporary lambda while the coroutine
        // still runs.
        asio::co_spawn(ex, [](tcp::socket& s, std::uint64_t total) -> asio::awaitable<void> {
            // The last write is cut to what remains: for 300,000,000 bytes, 1,144 full chunks go
            // out and then 107,264 bytes.
            std::vector<char> chunk(262144, 'x');
            for (std::uint64_t sent = 0; sent < total; sent += chunk.size())
                co_await asio::async_write(s, asio::buffer(chunk, std::min<std::uint64_t>(chunk.size(), total - sent)),
                                           asio::use_awaitable);
        }(out, total), asio::detached);
        std::vector<char> buf(262144);
        // A read may return any part of the buffer, so bytes are counted rather than reads.
        for (std::uint64_t got = 0; got < total;) got += co_await in.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_return std::chrono::duration<double>(Clock::now() - start).count();
    });
}

// Seconds for `count` envelopes of `size` bytes from one endpoint to another.
double transport(std::uint64_t count, std::size_t size, std::uint64_t window = limits::Limits{}.window) {
    return on_threads([=](asio::any_io_executor) -> asio::awaitable<double> {
        endpoint::Config c;
        c.limits.window = window;
        c.bind = "127.0.0.1:0";
        // An explicitly empty list of codecs: the payload is one repeated byte, and compressing it
        // would make the comparison with plain TCP meaningless.
        c.codecs = std::vector<compress::Name>{};
        auto a = std::move(*co_await endpoint::Endpoint::start(c));
        auto b = std::move(*co_await endpoint::Endpoint::start(c));
        std::atomic<std::uint64_t> received{0};
        // Bounds the backlog to about 64 MiB of payload, but to no fewer than 64 envelopes:
        // 671,088 at 100 bytes, 64 at 1 MiB.
        const std::uint64_t in_flight = std::max<std::uint64_t>(64, (256u << 20) / size / 4);
        tavox::core::bytes::Bytes payload(size, 7);
        auto to = pool::Node{b.sender().node()};
        auto start = Clock::now();
        // The sender sleeps while enough is in flight, rather than spinning
        // on a core the transport's threads could use.
        const std::uint64_t every = in_flight / 4;
        // The sender has a thread of its own because its wait blocks, which would otherwise take
        // one of the context's threads.
        std::thread sender([&] {
            for (std::uint64_t i = 0; i < count; ++i) {
                // The subtraction is unsigned and relies on received never passing i. A wait
                // returns only once the count differs from r, so a stale r cannot put the sender
                // to sleep for good.
                for (auto r = received.load(); i - r > in_flight; r = received.load()) received.wait(r);
                a.sender().send(to, "actors", payload);
            }
        });
        std::uint64_t got = 0;
        while (got < count) {
            auto e = co_await b.recv();
            if (!e || !*e) break;
            received.store(++got);
            // Waking the sender on each envelope would be costly. When it sleeps, more than
            // in_flight envelopes are outstanding, so several multiples of every are still to come
            // and one of them wakes it.
            if (got % every == 0) received.notify_one();
        }
        // Taken before the join and the closes, so shutdown is not timed. The join must precede
        // a.close(), as the thread sends through a.
        auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
        sender.join();
        co_await a.close(true);
        co_await b.close(true);
        co_return seconds;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument both cases run; "small" or "large" picks one.
    std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "small") {
        const std::uint64_t count = 3'000'000;
        const std::size_t size = 100;
        auto t = transport(count, size);
        auto base = plain_tcp(count * size);
        double rate = count / t, base_rate = count / base;
        std::printf("bench_transport: 100-byte envelopes: %.0f envelopes/s; plain TCP moving the same bytes: %.0f "
                    "100-byte messages/s; ratio %.3f\n",
                    rate, base_rate, rate / base_rate);
    }
    if (only.empty() || only == "large") {
        const std::uint64_t count = 1500;
        const std::size_t size = 1 << 20;
        auto t = transport(count, size);
        auto base = plain_tcp(count * size);
        double mb = count * double(size) / 1e6;
        // Both sides move the same bytes, so the ratio of the rates reduces to base / t: 2 s
        // against 1 s for plain TCP gives 0.5.
        std::printf("bench_transport: 1 MiB envelopes, no compression: %.0f MB/s; plain TCP: %.0f MB/s; ratio %.3f\n",
                    mb / t, mb / base, base / t);
        // The default window of 256 KiB is one frame: each stream waits a
        // round trip per frame. A wider window shows the copying cost alone.
        auto wide = transport(count, size, 4 << 20);
        std::printf("bench_transport: 1 MiB envelopes, window 4 MiB: %.0f MB/s; plain TCP: %.0f MB/s; ratio %.3f\n",
                    mb / wide, mb / base, base / wide);
    }
}

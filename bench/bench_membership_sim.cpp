// Membership services of a simulated cluster: messages per member per simulated
// second, and wall time per simulated second, at 1,000 members against a
// baseline of 100 members run beside it. Every message passes through the wire
// codec. Each member starts knowing every other one (as if it had learned them
// from a seed), then joins the overlay through three seeds within 10 s; the
// figures are taken over 60 simulated seconds once the cluster has settled.
#include <fmt/format.h>

#include <chrono>
#include <numeric>
#include <string>

#include "../node/tests/membership/cluster.hpp"

namespace {

using namespace tavox::test;
using Wall = std::chrono::steady_clock;

struct Figures {
    std::uint32_t members;
    bool converged;
    double start_wall;          // seconds to start and settle
    double messages;            // per member per simulated second
    double bytes;               // per member per simulated second
    double wall_per_second;     // wall seconds per simulated second
};

Figures run(Peer n) {
    Cluster c(11, tavox::sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02});
    c.keep_seen = false;
    // Every member starts knowing every other one, as if a seed had told it:
    // the figures are about a settled cluster, not about how it formed.
    auto identity = [](Peer p) {
        NodeId id;
        id.address = Cluster::address(p);
        for (std::size_t i = 0; i < id.incarnation.size(); ++i) {
            id.incarnation[i] = std::uint8_t((p >> (8 * (i % 4))) ^ (i * 37));
        }
        return id;
    };
    c.identity = identity;
    std::vector<Record> known;
    for (Peer p = 0; p < n; ++p) {
        known.push_back(Record{identity(p), 0, {"Counter"}, Status::alive});
    }
    // Sent by another member (a client's records are never taken).
    Bytes payloads[2];
    for (Peer from : {0u, 1u}) {
        payloads[from] = ms::wire::encode(
            ms::wire::Message{ms::wire::Sender{known[from]}, ms::wire::Body{ms::wire::SyncReply{known}}});
    }
    c.before_join = [&](Peer p) {
        Peer from = p == 0 ? 1 : 0;
        c.nodes[p].members->receive(payloads[from], known[from].node, 0.0);
    };
    auto began = Wall::now();
    const double spread = 10.0;
    for (Peer i = 0; i < n; ++i) {
        c.clock.run_until(spread * i / n);
        c.add({0, 1, 2});
    }
    std::vector<Peer> all(n);
    std::iota(all.begin(), all.end(), 0);
    // Settled: joined, and the broadcasts of the joins forgotten (60 s).
    c.clock.run_until(spread + 65.0);
    bool converged = c.run_until([&] { return c.all_alive(all); }, spread + 90.0, 1.0);
    double start_wall = std::chrono::duration<double>(Wall::now() - began).count();

    const double window = 60.0;
    auto messages = c.messages;
    auto bytes = c.net.counters().bytes_sent;
    auto t0 = Wall::now();
    c.clock.run_until(c.clock.now() + window);
    double wall = std::chrono::duration<double>(Wall::now() - t0).count();
    converged = converged && c.all_alive(all);
    return Figures{n,
                   converged,
                   start_wall,
                   double(c.messages - messages) / n / window,
                   double(c.net.counters().bytes_sent - bytes) / n / window,
                   wall / window};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        Figures f = run(Peer(std::stoul(argv[1])));
        fmt::print("{} members: {:.2f} msgs/member/s, {:.4f} wall/sim s, start {:.1f} s{}\n", f.members, f.messages,
                   f.wall_per_second, f.start_wall, f.converged ? "" : ", NOT CONVERGED");
        return 0;
    }
    Figures base = run(100);
    Figures big = run(1000);
    for (const auto& f : {base, big}) {
        fmt::print("membership sim {:>5} members: {:.2f} messages and {:.0f} bytes per member per simulated s, "
                   "{:.4f} wall s per simulated s (start and settle {:.1f} s wall){}\n",
                   f.members, f.messages, f.bytes, f.wall_per_second, f.start_wall,
                   f.converged ? "" : ", NOT CONVERGED");
    }
    fmt::print("membership sim 1000 vs 100 members: messages per member per s x{:.2f}, wall per simulated s x{:.2f}\n",
               big.messages / base.messages, big.wall_per_second / base.wall_per_second);
    return base.converged && big.converged ? 0 : 1;
}

// The work one message from a peer costs, against the work of a small
// message of the same kind: a client's directory taking a SyncReply of many
// members, and a node serving a PullRange of many ranges. A cost that grows
// with the size of the message shows as a ratio near 1 per item; one that
// grows with its square, as a ratio near the number of items.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tavox/core/replication/replica.hpp"
#include "tavox/node/handoff/service/handoff.hpp"
#include "tavox/node/membership/directory.hpp"
#include "tavox/node/membership/wire.hpp"

using namespace tavox;
using core::node::NodeId;
using Clock = std::chrono::steady_clock;

namespace {

NodeId node_of(std::uint32_t i) {
    NodeId id{fmt::format("10.{}.{}.{}:7000", i >> 16 & 255, i >> 8 & 255, i & 255), {}};
    for (int b = 0; b < 4; ++b) id.incarnation[std::size_t(b)] = std::uint8_t(i >> (8 * b));
    id.incarnation[15] = 1;
    return id;
}

// Seconds of the best of five runs of `body`.
template <class F>
double best(F&& body) {
    double out = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        body();
        out = std::min(out, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return out;
}

// Seconds a record for a directory taking a SyncReply of `n` members.
double per_record(std::size_t n) {
    namespace mw = node::membership::wire;
    std::vector<core::membership::table::Record> records;
    for (std::uint32_t i = 0; i < n; ++i)
        records.push_back({node_of(i), 0, {"t"}, core::membership::table::Status::alive});
    const NodeId sender = records.front().node;
    const auto payload = mw::encode(mw::Message{records.front(), mw::Body{mw::SyncReply{records}}});
    return best([&] {
               auto d = node::membership::directory::Directory::new_(node_of(1u << 24), {"10.0.0.1:7000"}, 7);
               d.receive(payload, sender, 0);
               d.receive(payload, sender, 0);  // the second compares with the first list
           }) /
           double(n);
}

// Seconds a key for a node serving a PullRange of `ranges` ranges over its
// `keys` keys.
double per_key(std::size_t keys, std::size_t ranges) {
    const NodeId own = node_of(0), puller = node_of(1);
    core::replication::replica::Replica replica(own, 1 << 20);
    for (std::size_t i = 0; i < keys; ++i) {
        core::replication::messages::Copy c;
        c.key = fmt::format("k{}", i);
        c.accepted = core::replication::messages::Stamp{{1, own}, 1};
        c.final = true;
        replica.install("t", c);
    }
    std::mt19937_64 rng(3);
    std::vector<core::placement::Range> asked;
    for (std::size_t i = 0; i < ranges; ++i) {
        auto a = rng(), b = a + (rng() >> 20);
        asked.push_back({a, b});
    }
    node::handoff::service::Handoff hand(own, 1 << 20, core::backoff::Backoff{}, std::chrono::seconds(30));
    hand.knows({own, puller});
    core::handoff::messages::PullRange pull{"t", puller, 1, asked};
    return best([&] {
               hand.receive(core::handoff::messages::Pull{pull}, replica, puller);
               (void)hand.outgoing();
           }) /
           double(keys);
}

}  // namespace

int main() {
    const double small_reply = per_record(1'000), large_reply = per_record(64'000);
    fmt::print("bench_bounds: a directory takes a SyncReply of 64,000 members at {:.2f} us a member, "
               "{:.2f}x of one of 1,000 members ({:.2f} us a member)\n",
               large_reply * 1e6, large_reply / small_reply, small_reply * 1e6);
    const double few = per_key(10'000, 1), many = per_key(10'000, 200'000);
    fmt::print("bench_bounds: a PullRange of 200,000 ranges over 10,000 keys costs {:.2f} us a key, "
               "{:.2f}x of one of a single range ({:.2f} us a key)\n",
               many * 1e6, many / few, few * 1e6);
}
